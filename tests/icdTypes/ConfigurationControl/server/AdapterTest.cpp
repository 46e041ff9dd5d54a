// The synchronous-implementation adapter: ready futures holding the value or the
// failure clause that matches what the implementation threw.
#include <stdexcept>

#include <gtest/gtest.h>

#include "FakeServices.h"

namespace {

using namespace servertest;
using control::AsyncConfigurationServiceControlImplWrapper;
using control::NotCreatedException;
using control::RetrieveFailedException;

// Tests set the on_ functions of the fake and then call the adapter, which passes the call to that
// same fake. The fake is declared first because the adapter's initializer uses it.
struct AdapterTest : ::testing::Test {
    std::shared_ptr<FakeSyncService> sync = std::make_shared<FakeSyncService>();
    AsyncConfigurationServiceControlImplWrapper adapter{sync};
};

// An application's own subclass that carries its description through the virtual getter.
class AppRetrieveFailed : public RetrieveFailedException {
public:
    // The text exists only in this override, so it survives only if the exception keeps its
    // dynamic type on its way through the adapter. A copy sliced to the base class would lose it.
    std::string getDescription() const override { return "from the application"; }
};

TEST_F(AdapterTest, ValuesAreReadyAndUnchanged) {
    sync->on_heartbeat = [] { return false; };
    // A null pointer is an ordinary result here: the future must hold it as a value, not as a
    // failure.
    sync->on_getMetadataClass = [](const std::string&) { return std::shared_ptr<control::MetadataClass>(); };
    std::string seen;
    sync->on_deleteMetadataInstance = [&](const std::string& name, unsigned int version) {
        seen = name + "/" + std::to_string(version);
        return true;
    };
    auto heartbeat = adapter.heartbeat();
    // Readiness is checked before get(), because get() would wait for a late result and so hide
    // that the adapter had not finished the call before returning.
    ASSERT_TRUE(heartbeat.is_ready());
    EXPECT_FALSE(heartbeat.get());
    auto entity = adapter.getMetadataClass("x");
    ASSERT_TRUE(entity.is_ready());
    EXPECT_FALSE(entity.has_exception());
    EXPECT_EQ(entity.get(), nullptr);
    EXPECT_TRUE(adapter.deleteMetadataInstance("m", 7).get());
    EXPECT_EQ(seen, "m/7");
}

TEST_F(AdapterTest, EntityArgumentsArePassedAsTheSamePointer) {
    auto argument = std::make_shared<control::wob::MetadataClassImpl>();
    // The addresses are compared, not the contents, so an adapter that copied the entity would
    // fail.
    const control::MetadataClass* seen = nullptr;
    sync->on_addMetadataClass = [&](const std::shared_ptr<control::MetadataClass>& c) {
        seen = c.get();
        return true;
    };
    std::shared_ptr<control::MetadataClass> asInterface = argument;
    EXPECT_TRUE(adapter.addMetadataClass(asInterface).get());
    EXPECT_EQ(seen, argument.get());
}

TEST_F(AdapterTest, DeclaredExceptionKeepsItsDescription) {
    // Kind 0 throws the binding's class with a stored description, kind 1 the application's
    // subclass. Both must be caught as the declared class, each with its own description.
    for (int kind = 0; kind < 2; ++kind) {
        sync->on_getMetadataClass = [kind](const std::string&) -> std::shared_ptr<control::MetadataClass> {
            if (kind == 0) throw withDescription<control::wob::RetrieveFailedExceptionImpl>("no such class");
            throw AppRetrieveFailed();
        };
        auto result = adapter.getMetadataClass("x");
        ASSERT_TRUE(result.is_ready());
        try {
            result.get();
            ADD_FAILURE() << "no exception";
        } catch (const RetrieveFailedException& e) {
            EXPECT_EQ(e.getDescription(), kind == 0 ? "no such class" : "from the application");
            // what() gives the qualified name of the declared class for both kinds, whatever the
            // description says.
            EXPECT_STREQ(e.what(), "::qor::config::service::control::RetrieveFailedException");
        }
    }
}

// What the future holds for each undeclared failure: (expected text, expect TovException).
TEST_F(AdapterTest, UndeclaredFailuresLoseTheirClass) {
    // raise throws the failure, tov tells whether a TovException or a plain std::exception must
    // come out, and text is the what() expected from it.
    struct Case {
        std::function<void()> raise;
        bool tov;
        std::string text;
    };
    // NotCreatedException comes out as a TovException with empty text, while TimeoutException
    // loses its class but keeps "timeout". The runtime_error loses "disk full" as well; its
    // expected text is asked of std::exception at run time, since that wording depends on the
    // standard library.
    const std::vector<Case> cases = {
        {[] { throw NotCreatedException(); }, true, ""},
        {[] { throw ::qor::tov::TimeoutException("timeout"); }, true, "timeout"},
        {[] { throw std::runtime_error("disk full"); }, false, std::exception().what()},
    };
    for (const auto& c : cases) {
        sync->on_getMetadataClass = [&](const std::string&) -> std::shared_ptr<control::MetadataClass> {
            // Every case throws here, so the return below just satisfies the return type.
            c.raise();
            return nullptr;
        };
        auto result = adapter.getMetadataClass("x");
        ASSERT_TRUE(result.is_ready());
        // Handlers are tried in order, so the derived classes stand before their bases. With
        // TovException first, a TimeoutException that had kept its class would pass unnoticed.
        try {
            result.get();
            ADD_FAILURE() << "no exception";
        } catch (const RetrieveFailedException&) {
            ADD_FAILURE() << "declared class for " << c.text;
        } catch (const NotCreatedException&) {
            ADD_FAILURE() << "service class kept";
        } catch (const ::qor::tov::TimeoutException&) {
            ADD_FAILURE() << "subclass kept";
        } catch (const ::qor::tov::TovException& e) {
            EXPECT_TRUE(c.tov);
            EXPECT_EQ(std::string(e.what()), c.text);
        } catch (const std::runtime_error&) {
            ADD_FAILURE() << "runtime_error kept";
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.tov);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST_F(AdapterTest, HeartbeatServiceExceptionIsPlainTovException) {
    // The same rule for an operation that returns a bool: the class is lost and the text is empty.
    sync->on_heartbeat = []() -> bool { throw control::wob::DeleteFailedExceptionImpl(); };
    try {
        adapter.heartbeat().get();
        ADD_FAILURE() << "no exception";
    } catch (const control::DeleteFailedException&) {
        ADD_FAILURE() << "undeclared service exception kept its class";
    } catch (const ::qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST_F(AdapterTest, NonStandardThrowIsKeptAsItIs) {
    // An int has no std::exception base, so the adapter has no message to carry over and must hand
    // on the thrown object itself.
    sync->on_checkConfigurationValue = [](const std::string&, const std::string&) -> bool { throw 42; };
    auto result = adapter.checkConfigurationValue("v", "m");
    ASSERT_TRUE(result.is_ready());
    try {
        result.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception&) {
        // An int cannot land in this handler; it is reached only if the adapter put an exception
        // object in its place.
        ADD_FAILURE() << "became a std::exception";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
}

}  // namespace
