// A small configuration service: an in-memory implementation of the synchronous
// configuration-control interface, served on tcp://127.0.0.1:<port> until SIGINT/SIGTERM.
//   configuration-service <port>
#include <iostream>
#include <map>
#include <mutex>

#include "../BindingLibrary.h"
#include "../ExampleSupport.h"
#include "ConfigurationControlEntryPoints.h"
#include "qor/config/service/control/ConfigurationControl.h"
#include "qor/tov/Tov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

namespace {

namespace control = ::qor::config::service::control;
using ::qor::tov::wob::detail::rr::WobServer;

// Service exceptions carry their description through this override.
template <class Base>
class Failure : public Base {
public:
    // Deriving from Base lets a handler for the declared exception, such as NotCreatedException,
    // catch this one too, while the text stays a member of its own.
    explicit Failure(std::string description) : m_description(std::move(description)) {}
    std::string getDescription() const override { return m_description; }

private:
    std::string m_description;
};

// Keeps metadata classes and version numbers in two maps keyed by name, both lost when the process
// ends. Each method that touches a map holds m_mutex for its whole body, so a lookup and the
// change that follows form one step for concurrent callers. The lock is released when a method
// throws as well.
class InMemoryConfigurationService : public control::ConfigurationServiceControl {
public:
    // Looks both factories up once, so a library without them fails at construction and not in the
    // middle of a request. Only the function pointers are kept; they stay valid because
    // BindingLibrary never closes its handle.
    explicit InMemoryConfigurationService(const example::BindingLibrary& library)
        : m_newClassList(
              EXAMPLE_ENTRY_POINT(library, generated_wob_DataEntity_qor_config_service_control_MetadataClassList)),
          m_newNode(
              EXAMPLE_ENTRY_POINT(library, generated_wob_DataEntity_qor_config_service_control_TreeStructureNode)) {}

    // Takes no lock, so it answers even while another call holds the mutex.
    bool heartbeat() override { return true; }

    bool addMetadataClass(const std::shared_ptr<control::MetadataClass>& c) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A duplicate is refused before anything is written, so the stored class stays as it was.
        // Test and insertion share one lock: of two simultaneous adds of the same name, one
        // succeeds and the other throws.
        if (m_classes.count(c->getName())) throw Failure<control::NotCreatedException>(c->getName() + " exists");
        // The argument views the request: keep a copy.
        m_classes[c->getName()] = std::shared_ptr<control::MetadataClass>(c->clone().release());
        std::cout << "[service] added metadata class " << c->getName() << std::endl;
        return true;
    }
    // Hands out the stored object itself, not a copy, and the caller may read it after the lock is
    // gone. That works because an update puts a new object in the map and leaves the old one
    // untouched; changing a stored class in place would break it.
    std::shared_ptr<control::MetadataClass> getMetadataClass(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_classes.find(name);
        if (it == m_classes.end()) throw Failure<control::RetrieveFailedException>("no metadata class " + name);
        return it->second;
    }
    // Builds new nodes on each call, in name order since the map is sorted. With no classes stored
    // the result is an empty list, not an exception.
    std::shared_ptr<control::MetadataClassList> getMetadataClassList() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<control::MetadataClassList> list(m_newClassList());
        std::vector<std::shared_ptr<control::TreeStructureNode>> nodes;
        for (const auto& entry : m_classes) {
            std::shared_ptr<control::TreeStructureNode> node(m_newNode());
            node->setItem(entry.first);
            node->setParent(entry.second->getParent());
            nodes.push_back(node);
        }
        list->setMetadataClasses(nodes);
        return list;
    }
    bool updateMetadataClass(const std::shared_ptr<control::MetadataClass>& c) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_classes.find(c->getName());
        // An update never creates a class. The name is the key, so a class cannot be renamed this
        // way: a new name is looked up as another class and, if absent, refused.
        if (it == m_classes.end()) throw Failure<control::UpdateFailedException>("no metadata class " + c->getName());
        // The copy is made before the version is raised, so if cloning throws, both the old class
        // and its version remain.
        it->second = std::shared_ptr<control::MetadataClass>(c->clone().release());
        // A name without a version starts at 0. After add, increase and update it stands at 2: the
        // add sets none, and the other two raise it by one each.
        ++m_versions[c->getName()];
        std::cout << "[service] updated metadata class " << c->getName() << std::endl;
        return true;
    }
    bool deleteMetadataClass(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // erase returns how many entries it removed, 0 or 1 here, so one call both tests for the
        // class and deletes it.
        if (m_classes.erase(name) == 0) throw Failure<control::DeleteFailedException>("no metadata class " + name);
        // A class added again under this name starts afresh.
        m_versions.erase(name);
        std::cout << "[service] deleted metadata class " << name << std::endl;
        return true;
    }
    // Versions are kept per metadata class name in this small service.
    unsigned int increaseMetadataInstanceVersion(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A name not seen before is entered with 0 and raised before the return, so the first call
        // gives 1 and the next 2. m_classes is not consulted.
        return ++m_versions[name];
    }
    // Reads the same map as the metadata versions, with the URI as the key. An unknown key yields
    // 0 and is entered with that value, so even this getter writes and needs the lock; a later
    // increase still gives 1.
    unsigned int getConfigurationInstanceVersion(const std::string& uri) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_versions[uri];
    }

    // The rest of the interface is not offered by this example.
    bool checkConfigurationValue(const std::string&, const std::string&) override { throw none<control::RetrieveFailedException>(); }
    // The exception follows the kind of operation: NotCreatedException for adding,
    // RetrieveFailedException for reading, UpdateFailedException and DeleteFailedException for the
    // other two.
    bool addConfigurationClass(const std::shared_ptr<control::ConfigurationClass>&) override { throw none<control::NotCreatedException>(); }
    unsigned int addMetadataInstance(const std::shared_ptr<control::MetadataInstance>&) override { throw none<control::NotCreatedException>(); }
    unsigned int addConfigurationInstance(const std::shared_ptr<control::ConfigurationInstance>&) override { throw none<control::NotCreatedException>(); }
    std::shared_ptr<control::ConfigurationClassList> getConfigurationClassList() override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::ConfigurationClass> getConfigurationClass(const std::string&) override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::MetadataInstanceList> getMetadataInstanceList(const std::string&) override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::MetadataInstance> getMetadataInstance(const std::string&) override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::MetadataInstance> getMetadataInstanceByVersion(const std::string&, unsigned int) override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::ConfigurationInstanceList> getConfigurationInstanceList() override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::ConfigurationInstance> getConfigurationInstance(const std::string&) override { throw none<control::RetrieveFailedException>(); }
    unsigned int increaseConfigurationInstanceVersion(const std::string&) override { throw none<control::RetrieveFailedException>(); }
    std::shared_ptr<control::ConfigurationInstance> getConfigurationInstanceByVersion(const std::string&, unsigned int) override { throw none<control::RetrieveFailedException>(); }
    bool updateMetadataInstance(const std::shared_ptr<control::MetadataInstance>&) override { throw none<control::UpdateFailedException>(); }
    bool updateConfigurationClass(const std::shared_ptr<control::ConfigurationClass>&) override { throw none<control::UpdateFailedException>(); }
    bool updateConfigurationInstance(const std::shared_ptr<control::ConfigurationInstance>&) override { throw none<control::UpdateFailedException>(); }
    bool deleteMetadataInstance(const std::string&, unsigned int) override { throw none<control::DeleteFailedException>(); }
    bool deleteConfigurationClass(const std::string&) override { throw none<control::DeleteFailedException>(); }
    bool deleteConfigurationInstance(const std::string&, unsigned int) override { throw none<control::DeleteFailedException>(); }

private:
    // Returns the exception for the caller to throw, so each method body visibly ends in a throw
    // and needs no return value. E must be named at the call, as no argument lets it be deduced.
    template <class E>
    static Failure<E> none() {
        return Failure<E>("not offered by this example service");
    }

    // Each call returns a new object that the caller must own; getMetadataClassList puts it
    // straight into a shared_ptr. Set only in the constructor, so read without regard to the
    // mutex.
    control::MetadataClassList* (*m_newClassList)();
    control::TreeStructureNode* (*m_newNode)();
    // Guards both maps. It is not recursive: a method that holds it must not call another one that
    // locks it.
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<control::MetadataClass>> m_classes;
    // Separate from m_classes because a version can exist for a name that has no class.
    std::map<std::string, unsigned int> m_versions;
};

}  // namespace

int main(int argc, char** argv) {
    example::Logging logging;
    const char* port = example::portArgument(argc, argv, "configuration-service");
    if (port == nullptr) return 2;
    // Stands before the server is made, so threads started from here on have the signals blocked.
    // A signal that arrives during start-up stays pending until wait() takes it.
    example::StopSignals stopSignals;
    try {
        example::BindingLibrary library;
        auto registerService = EXAMPLE_ENTRY_POINT(
            library, generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl);
        // Kept alive while the service is registered: the registration holds it by address.
        auto tov = std::make_shared<::qor::tov::Tov>("configuration-service");
        // Declared after tov and therefore destroyed before it, so the object the registration
        // points to outlives the server.
        WobServer server(std::string("tcp://127.0.0.1:") + port);
        registerService(server, std::make_shared<InMemoryConfigurationService>(library), "ConfigurationService", "",
                        tov);
        // run-example.sh starts the client once it reads this line.
        std::cout << "[service] serving ConfigurationService on " << server.endpoint() << std::endl;
        // Holds main here, and with it the server and tov, until a signal comes; leaving the try
        // block then destroys them in that order.
        stopSignals.wait();
        std::cout << "[service] stopping" << std::endl;
    } catch (const std::exception& e) {
        // Reached when start-up fails, for instance because the library or one of its entry points
        // cannot be found.
        std::cerr << "[service] failed: " << example::describe(e) << std::endl;
        return 1;
    }
    return 0;
}
