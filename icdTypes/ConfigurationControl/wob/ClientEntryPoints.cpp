// Client factories of the configuration-control binding library. Each returns a new
// client, registered with the transport core, that the caller owns and deletes.
#include "ConfigurationControlEntryPoints.h"
#include "ConfigurationServiceControlAsyncImpl.h"
#include "ConfigurationServiceControlSyncImpl.h"

using namespace qor::config::service::control;

using QosList = std::vector<std::shared_ptr<qor::tov::rr::qos::QoS>>;
using Transport = std::shared_ptr<qor::tov::wob::detail::WobTov>;

// The asynchronous implementation is a template over the interface it implements, so the interface
// is named again as its argument. If the constructor throws, the new expression frees the storage
// and the caller receives the exception instead of a pointer.
TOV_CC_ENTRY_POINT ConfigurationServiceControlAsync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
    const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
    const Transport& transport) {
    return new wob::ConfigurationServiceControlAsyncImpl<ConfigurationServiceControlAsync>(uri, qos, properties,
                                                                                           transport);
}

// The synchronous implementation is a plain class, so no interface argument is needed. The four
// parameters are passed on in the same order as above, and each call creates a separate client.
TOV_CC_ENTRY_POINT ConfigurationServiceControlSync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(
    const std::string& uri, const QosList& qos, const qor::tov::Tov::Properties& properties,
    const Transport& transport) {
    return new wob::ConfigurationServiceControlSyncImpl(uri, qos, properties, transport);
}
