// The configuration-control client stubs over a scripted transport, table-driven
// over the 27 operations: request records, null arguments, results, declared service
// exceptions and completion codes; then the synchronous stub's own wait.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "tov/wob/detail/rr/support/CaptureAppender.h"
#include "tov/wob/detail/rr/support/EngineFixture.h"
#include "tov/wob/detail/rr/support/TracerHook.h"

namespace {

using namespace qor::tov::test;
using namespace std::chrono_literals;
namespace control = qor::config::service::control;
namespace cc = control::cc;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using Stub = control::wob::ConfigurationServiceControlAsyncImpl<control::ConfigurationServiceControlAsync,
                                                                ScriptedTransport>;
using SyncStub = control::wob::BasicConfigurationServiceControlSyncImpl<ScriptedTransport>;
// Maps an entity interface to the class the client library pairs with it, so that the helpers
// below can reach the protobuf record behind an entity through its m_message.
template <class T>
using BindingOf = typename control::wob::client::BindingOf<T>::type;

// Gives every required field a value, at any depth, so that the message decodes.
void fillRequired(Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Optional and repeated fields stay unset, so a filled entity has no list elements until a
        // test adds them itself.
        if (!field->is_required()) continue;
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&message, field, "v" + field->name()); break;
            case FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(&message, field, 3); break;
            case FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, -3); break;
            case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, true); break;
            case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnum(&message, field, field->enum_type()->value(0)); break;
            // Recurses into a required submessage and creates it on the way. This ends because the
            // records are finite in depth; a type that required itself would recurse for ever.
            case FieldDescriptor::CPPTYPE_MESSAGE: fillRequired(*reflection->MutableMessage(&message, field)); break;
            // FAIL() returns from the enclosing function, which therefore has to be void. It
            // leaves just this level: a caller further up the recursion goes on with its next
            // field.
            default: FAIL() << "unexpected field type of " << field->full_name();
        }
    }
}

// Argument values of each kind, and what the _In field must then hold.
template <class K>
std::shared_ptr<BindingOf<K>> sample() {
    // Builds a new entity at each call, but with the same values each time. The tests rely on
    // that: one call supplies the argument sent, another the text it is compared with.
    auto entity = std::make_shared<BindingOf<K>>();
    fillRequired(*entity->m_message);
    return entity;
}

// Hides the result type of a call, so that operations returning futures of different types fit
// into one table. The call itself has been made by the time an Outcome exists; wait() just
// collects its result as text.
struct Outcome {
    std::function<std::string()> wait;
};

// Turns a result into text with a prefix for its kind, so a value of the wrong kind can't compare
// equal by chance. setResult() and defaultResult() write the same prefixes and must be changed
// along with it.
template <class R>
std::string describe(const R& value) {
    if constexpr (std::is_same_v<R, bool>) {
        return value ? "bool:true" : "bool:false";
    } else if constexpr (std::is_same_v<R, unsigned int>) {
        return "uint:" + std::to_string(value);
    } else {
        using T = typename R::element_type;
        // A null pointer gets a text of its own. An empty entity gives "entity:" with nothing
        // after it, so a stub that returned null where an empty entity is due would fail the
        // comparison.
        if (!value) return "entity:null";
        // The cast is to a reference, so an entity of another class throws std::bad_cast.
        // outcomeOf() calls this inside its try block and reports that as a "throw:" text.
        return "entity:" + dynamic_cast<BindingOf<T>&>(*value).m_message->ShortDebugString();
    }
}

template <class R>
Outcome outcomeOf(boost::future<R> future) {
    // A boost::future can be moved but not copied, while std::function needs a callable that can
    // be copied. Copies of the Outcome therefore share one future, and since get() uses it up,
    // wait() is meant to be called once.
    auto held = std::make_shared<boost::future<R>>(std::move(future));
    return {[held]() -> std::string {
        // Bounds the wait, so that a reply which never comes shows up as the text "hang" in a
        // failed comparison instead of blocking the whole test run.
        if (held->wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) return "hang";
        try {
            return describe(held->get());
        } catch (const std::exception& e) {
            return std::string("throw:") + e.what();
        }
    }};
}

// The two positions get different texts, so an operation that swapped two string arguments would
// be noticed.
inline std::string stringArg(int i) { return i == 1 ? "first" : "second"; }

template <class K>
auto argument(int i) {
    if constexpr (std::is_same_v<K, cc::String>) {
        return stringArg(i);
    } else if constexpr (std::is_same_v<K, cc::UInt>) {
        // The largest 32-bit unsigned value. A detour through a signed type would turn it into -1
        // and no longer match "4294967295" in expectedArgument().
        return 4294967295u;
    } else {
        return sample<K>();
    }
}

// One row of the table the tests loop over. It is built by the OP macros below, so a new field
// here needs a value in each of the three.
struct Operation {
    // Serves as the protobuf field number of the operation's member in the request data as well as
    // in the reply data; answer() and the request checks look the member up by it.
    int number;
    const char* name;
    const char* exception;  // declared service exception or "None"
    std::function<Outcome(Stub&)> call;
    std::function<Outcome(Stub&)> callWithNull;  // empty unless the argument is an entity
    const char* nullText;
    std::vector<std::function<std::string()>> expectedArguments;  // debug text of each _In field
};

// Counterpart of argument(): it gives the text fieldText() should read back for the same kind and
// position. The two must be kept in step.
template <class K>
std::string expectedArgument(int i) {
    if constexpr (std::is_same_v<K, cc::String>) {
        return stringArg(i);
    } else if constexpr (std::is_same_v<K, cc::UInt>) {
        return "4294967295";
    } else {
        return sample<K>()->m_message->ShortDebugString();
    }
}

// The operation's name is turned into a string for traces and also used as the method to call. The
// expansion ends with a comma so that the rows can follow one another inside the initialiser of
// kOperations.
#define OP0(n, op, wire, R, Ex) {n, #op, #Ex, [](Stub& s) { return outcomeOf(s.op()); }, {}, "", {}},
#define NULL_CALL(op, K)                                                                      \
    [](auto& s) -> Outcome {                                                                  \
        if constexpr (std::is_same_v<cc::K, cc::String> || std::is_same_v<cc::K, cc::UInt>) { \
            return {};                                                                        \
        } else {                                                                              \
            return outcomeOf(s.op(std::shared_ptr<cc::K>()));                                 \
        }                                                                                     \
    }
// Both sides of the ?: are compiled whatever K1 is, so testing for a string here isn't enough:
// NULL_CALL also needs its own if constexpr, or it would try to pass a null shared_ptr to an
// operation that takes a string. Its parameter is auto& because a discarded branch goes unchecked
// only inside a template.
#define OP1(n, op, wire, R, Ex, K1, a1, w1)                                                             \
    {n, #op, #Ex, [](Stub& s) { return outcomeOf(s.op(argument<cc::K1>(1))); },                        \
     std::is_same_v<cc::K1, cc::String> ? std::function<Outcome(Stub&)>() : NULL_CALL(op, K1),         \
     "Parameter " #a1 " is NULL", {[] { return expectedArgument<cc::K1>(1); }}},
// Operations with two arguments get no null call. The numbers 1 and 2 passed to argument() and
// expectedArgument() are positions, and must agree between the call and its expectations.
#define OP2(n, op, wire, R, Ex, K1, a1, w1, K2, a2, w2)                                                           \
    {n, #op, #Ex, [](Stub& s) { return outcomeOf(s.op(argument<cc::K1>(1), argument<cc::K2>(2))); }, {}, "",     \
     {[] { return expectedArgument<cc::K1>(1); }, [] { return expectedArgument<cc::K2>(2); }}},
// TOV_CC_OPERATIONS applies the macro that fits an operation's argument count, so the table
// follows the operation list without being edited by hand.
const std::vector<Operation> kOperations = {TOV_CC_OPERATIONS(OP0, OP1, OP2)};
#undef OP0
#undef OP1
#undef OP2
#undef NULL_CALL

// The text of one _In field as the expectations give it.
std::string fieldText(const Message& in, const FieldDescriptor* field) {
    const auto* reflection = in.GetReflection();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: return reflection->GetString(in, field);
        case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection->GetUInt32(in, field));
        case FieldDescriptor::CPPTYPE_MESSAGE: return reflection->GetMessage(in, field).ShortDebugString();
        // A field of another type yields a text that no expectation contains, so the comparison
        // fails until that type is handled here.
        default: return "?";
    }
}

// Lets the test play the server on its own thread: a stub call returns a future at once, answer()
// then takes the request off the transport and replies, and the outcome is read last.
struct ClientStubTest : ::testing::Test {
    // Must stay declared before the stub, since members are initialised in order of declaration
    // and the stub is constructed with this pointer.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    Stub stub{kUri, {}, {}, transport};

    // Receives the request and answers it with the record that `fill` writes into
    // the operation's member (or with `code` and no data when fill is empty).
    Request answer(int number, int code, const std::function<void(Message& out)>& fill,
                   const char* message = nullptr) {
        auto frames = transport->receiveRequest();
        Request request;
        // An ASSERT macro can't be used in a function that returns a value, hence the explicit
        // failure and return. No reply is sent in this case, so waiting on the call's outcome then
        // gives "hang".
        if (frames.size() != 4u) {
            ADD_FAILURE() << "no request";
            return request;
        }
        EXPECT_TRUE(request.ParseFromString(frames[3].to_string()));
        qor::tov::wob::rr::WobHeader header;
        EXPECT_TRUE(header.ParseFromString(frames[2].to_string()));
        EXPECT_EQ(header.typehash(), 0x718F721u);
        Reply reply;
        reply.mutable_header()->set_code(static_cast<qor::tov::wob::rr::CompletionCode>(code));
        // A null message leaves the header field unset, while "" sets it to an empty text. The
        // stub tells the two apart: code 6 without a message gives "Unknown error message", code 9
        // with "" gives "Code:9 Message:".
        if (message) reply.mutable_header()->set_message(message);
        // There are two kinds of emptiness here. Without a fill function the reply has no data at
        // all; with one that writes nothing, MutableMessage() still makes the operation's member
        // present, as an empty record.
        if (fill) {
            auto* data = reply.mutable_data();
            fill(*data->GetReflection()->MutableMessage(data, data->GetDescriptor()->FindFieldByNumber(number)));
        }
        // The header sent with the request goes back with the reply, including the sampleseq that
        // identifies the request.
        transport->reply({topicFrame(), header.SerializeAsString(), reply.SerializeAsString()});
        return request;
    }
};

// Writes a result of whatever type the operation declares and hands back the text describe() will
// give for it. For an unsigned result, for example, 7 is stored and "uint:7" expected.
void setResult(Message& out, std::string& expected) {
    const FieldDescriptor* retval = out.GetDescriptor()->FindFieldByName("retval");
    const auto* reflection = out.GetReflection();
    switch (retval->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL:
            reflection->SetBool(&out, retval, true);
            expected = "bool:true";
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(&out, retval, 7);
            expected = "uint:7";
            break;
        default: {
            Message* entity = reflection->MutableMessage(&out, retval);
            fillRequired(*entity);
            expected = "entity:" + entity->ShortDebugString();
        }
    }
}

// Reads just the descriptor and leaves the record as it is. The entity case is the bare prefix
// because a message with no fields set has an empty debug text.
std::string defaultResult(const Message& out) {
    const FieldDescriptor* retval = out.GetDescriptor()->FindFieldByName("retval");
    switch (retval->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL: return "bool:false";
        case FieldDescriptor::CPPTYPE_UINT32: return "uint:0";
        default: return "entity:";
    }
}

TEST_F(ClientStubTest, EachOperationSendsItsRecordAndDecodesItsResult) {
    // Guards the loops over the table: with rows missing they would still pass, having tested
    // less.
    ASSERT_EQ(kOperations.size(), 27u);
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        auto outcome = op.call(stub);
        std::string expected;
        // The expected text is filled in while answer() runs the lambda, so it has to be compared
        // after this line and not before.
        auto request = answer(op.number, 0, [&](Message& out) { setResult(out, expected); });
        // The request's members form a oneof, whose case value is the field number of the member
        // that is set.
        EXPECT_EQ(static_cast<int>(request.data().request_case()), op.number);
        const auto* data = &request.data();
        const Message& in = data->GetReflection()->GetMessage(*data, data->GetDescriptor()->FindFieldByNumber(op.number));
        // Has to be an ASSERT, because the loop below uses the field's index to access
        // expectedArguments.
        ASSERT_EQ(in.GetDescriptor()->field_count(), static_cast<int>(op.expectedArguments.size()));
        for (int i = 0; i < in.GetDescriptor()->field_count(); ++i) {
            const auto* field = in.GetDescriptor()->field(i);
            // Presence is checked apart from the value, since reading an unset field gives its
            // default without any error.
            EXPECT_TRUE(in.GetReflection()->HasField(in, field)) << field->name();
            EXPECT_EQ(fieldText(in, field), op.expectedArguments[static_cast<std::size_t>(i)]()) << field->name();
        }
        EXPECT_EQ(outcome.wait(), expected);
    }
}

TEST_F(ClientStubTest, EmptyRecordsAndForeignMembersGiveDefaults) {
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        // Three replies that lack a result are tried: no data at all, the member of a different
        // operation, and the right member left empty. All should end in the same default value.
        auto noData = op.call(stub);
        answer(op.number, 0, {});
        // The reply to this call carries member 2, or member 3 when the operation under test is
        // number 2 itself, so that the member never matches the call.
        auto foreign = op.call(stub);
        // Another member whose record decodes when empty (heartbeat's result is required).
        answer(op.number == 2 ? 3 : 2, 0, [](Message&) {});
        std::string expected;
        // Operation 1 is left out of the third case because its result field is required: an empty
        // record of it would not decode. Its default is therefore spelled out in the else branch.
        if (op.number != 1) {
            auto empty = op.call(stub);
            answer(op.number, 0, [&](Message& out) { expected = defaultResult(out); });
            EXPECT_EQ(empty.wait(), expected);
        } else {
            expected = "bool:false";
        }
        EXPECT_EQ(noData.wait(), expected);
        EXPECT_EQ(foreign.wait(), expected);
    }
}

// An entity result is a binding that an earlier result's holder let go of, filled again
// on the executor: a result still held keeps its value, one let go of takes the next
// reply's result whole (nothing of its last one left), and a reply without a result
// still gives an empty entity.
TEST_F(ClientStubTest, EntityResultsAreTheirOwnAndAnAbsentResultIsEmpty) {
    using Out = wire::ConfigurationServiceControl_getMetadataClass_Out;
    constexpr int kGetMetadataClass = 8;
    // A class of `attributes` attributes; none at all for -1.
    const auto classOf = [](const char* name, int attributes) {
        Out out;
        // With -1 the record has no result at all. That differs from 0, where the result is
        // present with its required fields set but has no attributes.
        if (attributes < 0) return out;
        auto* retval = out.mutable_retval();
        fillRequired(*retval);
        retval->set_name(name);
        for (int i = 0; i < attributes; ++i) fillRequired(*retval->add_attributes());
        return out;
    };
    const auto call = [&](const Out& sent) {
        auto result = stub.getMetadataClass("x");
        answer(kGetMetadataClass, 0, [&](Message& out) { out.CopyFrom(sent); });
        EXPECT_EQ(result.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        auto binding = std::dynamic_pointer_cast<BindingOf<cc::MetadataClass>>(result.get());
        // The partial form is needed because for -1 retval() is the default instance, which lacks
        // required fields. Both sides then serialise to nothing, which is the empty entity
        // expected.
        EXPECT_EQ(binding->m_message->SerializePartialAsString(), sent.retval().SerializePartialAsString());
        return binding;
    };
    // Held until the end of the test, unlike the results in the loop, which are let go of as soon
    // as their call statement ends and so become available for reuse.
    auto first = call(classOf("first", 3));
    const std::string firstBytes = first->m_message->SerializePartialAsString();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The sizes shrink as well as grow: after four attributes comes one, then no result at
        // all. Anything left over from a larger earlier result would change the bytes compared in
        // call().
        for (int attributes : {4, 1, -1, 0, 2}) call(classOf("later", attributes));
        auto noData = stub.getMetadataClass("x");
        answer(kGetMetadataClass, 0, {});
        EXPECT_EQ(noData.get()->getName(), "");
    }
    // If the binding still held here had been refilled by one of the later replies, its bytes
    // would now differ from the copy taken at the start.
    EXPECT_EQ(first->m_message->SerializePartialAsString(), firstBytes);
}

TEST_F(ClientStubTest, DeclaredServiceExceptionIsRebuiltAndWinsOverTheResult) {
    for (const auto& op : kOperations) {
        if (std::string(op.exception) == "None") continue;
        SCOPED_TRACE(op.name);
        auto outcome = op.call(stub);
        // Sets both the result and the exception in one record, which is what shows that the
        // exception takes precedence. The exception is looked up as field 2 of the operation's
        // result record.
        answer(op.number, 0, [](Message& out) {
            std::string ignored;
            setResult(out, ignored);
            Message* ex = out.GetReflection()->MutableMessage(&out, out.GetDescriptor()->FindFieldByNumber(2));
            ex->GetReflection()->SetString(ex, ex->GetDescriptor()->FindFieldByName("description"), "it failed");
        });
        // The three colons in a row are intended: the "throw:" prefix of outcomeOf() is followed
        // by a class name that starts with "::".
        EXPECT_EQ(outcome.wait(), std::string("throw:::qor::config::service::control::") + op.exception);
    }
}

TEST_F(ClientStubTest, ServiceExceptionCarriesItsClassAndDescription) {
    auto result = stub.getMetadataClass("x");
    answer(8, 0, [](Message& out) {
        auto& record = dynamic_cast<control::wob::client::wire::ConfigurationServiceControl_getMetadataClass_Out&>(out);
        record.mutable_exretrievefailedexception()->set_description("no such class");
    });
    try {
        result.get();
        FAIL() << "expected the declared exception";
    } catch (const control::RetrieveFailedException& e) {
        EXPECT_EQ(e.getDescription(), "no such class");
        // The exception is caught by its service type, yet the object thrown also derives from
        // boost::exception, so error information such as the throw site can be attached to it.
        EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
    }
}

TEST_F(ClientStubTest, CompletionCodesBecomeMiddlewareExceptions) {
    struct Case {
        int code;
        const char* message;
        std::string text;
        std::function<bool(const std::exception&)> isExpectedType;
    };
    // Makes a type check from a null pointer, of which just the static type matters; it is never
    // dereferenced. As dynamic_cast also accepts derived classes, a case that names TovException
    // would pass for any subclass of it.
    auto is = [](auto* typed) { return [typed](const std::exception& e) { (void)typed; return dynamic_cast<decltype(typed)>(&e) != nullptr; }; };
    const std::vector<Case> cases = {
        {4, "bad request", "Code:4 Message:bad request", is(static_cast<const qor::tov::TovException*>(nullptr))},
        {6, nullptr, "Code:6 Message:Unknown error message", is(static_cast<const qor::tov::TovException*>(nullptr))},
        {7, "boom", "Code:7 Message:boom", is(static_cast<const qor::tov::UnhandledRemoteException*>(nullptr))},
        {8, "Server did not return data entity value", "Code:8 Message:Server did not return data entity value",
         is(static_cast<const qor::tov::DataEntityNullException*>(nullptr))},
        {9, "", "Code:9 Message:", is(static_cast<const qor::tov::HashMismatchException*>(nullptr))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto result = stub.deleteMetadataClass("x");
        // A result riding along with a failure code is ignored.
        answer(24, c.code, [](Message& out) { std::string ignored; setResult(out, ignored); }, c.message);
        try {
            result.get();
            FAIL() << "expected a failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_TRUE(c.isExpectedType(e));
        }
    }
}

TEST_F(ClientStubTest, NullEntityArgumentIsRefusedBeforeAnythingIsSent) {
    int nullOperations = 0;
    for (const auto& op : kOperations) {
        // An empty std::function marks an operation without an entity as its single argument.
        if (!op.callWithNull) continue;
        SCOPED_TRACE(op.name);
        ++nullOperations;
        try {
            // The exception has to come out of the call itself. The returned Outcome is dropped
            // unread, so a stub that put the failure into the future instead would run on into
            // FAIL().
            op.callWithNull(stub);
            FAIL() << "expected a null-argument failure";
        } catch (const qor::tov::DataEntityNullException& e) {
            EXPECT_STREQ(e.what(), op.nullText);
        }
    }
    // Without this count the test would pass even if no row of the table had a null call.
    EXPECT_EQ(nullOperations, 8);
    // One look at the transport covers all the refused calls, since any request they had sent
    // would still be waiting there.
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
    // No request id was used up: the next call is request 0.
    auto next = stub.heartbeat();
    auto frames = transport->receiveRequest();
    ASSERT_EQ(frames.size(), 4u);
    qor::tov::wob::rr::WobHeader header;
    ASSERT_TRUE(header.ParseFromString(frames[2].to_string()));
    EXPECT_EQ(header.sampleseq(), 0u);
}

TEST_F(ClientStubTest, EngineFailuresReachTheCallerUnchanged) {
    // The call is left unanswered on purpose, so that close() finds it pending. Such a call fails
    // through its future, while one made after close() throws straight from the call.
    auto disconnected = stub.getMetadataClassList();
    stub.close();
    try {
        disconnected.get();
        FAIL() << "expected the cancellation";
    } catch (const qor::tov::TovException& e) {
        EXPECT_STREQ(e.what(), "Client disconnected");
    }
    try {
        stub.heartbeat();
        FAIL() << "expected a closed client to refuse";
    } catch (const qor::tov::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
}

// close() overtaking a call while it is sent (the engine has entered it in its table):
// the call is handed over, so its future ends with the engine's failure and the server
// gets it. Refused with "ClientAsync closed" instead, its caller would take it for a
// call never sent.
TEST_F(ClientStubTest, CloseWhileACallIsSentEndsItsFutureWithTheEnginesFailure) {
    // The hook closes the stub from within the sending of the next call, so this object must be in
    // place before that call and stay alive throughout it.
    TracingWithProvider tracing([this] { stub.close(); });
    // The call is made outside any try block: if it were refused by an exception of its own, the
    // test would fail here instead of reaching the comparison.
    auto overtaken = outcomeOf(stub.getMetadataClass("x"));
    EXPECT_EQ(overtaken.wait(), "throw:Client disconnected");
    EXPECT_EQ(transport->receiveRequest().size(), 4u);
}

TEST_F(ClientStubTest, ForeignEntityImplementationSendsTheSameBytesAsABinding) {
    samples::PlainConfigurationClass foreign;  // filled and read only through the interface
    // Both entities are filled from the same number, 4, so any difference in the bytes sent must
    // come from the way the stub reads an entity that isn't its own binding.
    samples::fill<control::ConfigurationClass>(foreign, 4);
    auto binding = std::make_shared<control::wob::ConfigurationClassImpl>();
    samples::fill<control::ConfigurationClass>(*binding, 4);
    auto a = stub.addConfigurationClass(binding);
    auto sentByBinding = answer(4, 0, {});
    auto b = stub.addConfigurationClass(std::make_shared<samples::PlainConfigurationClass>(foreign));
    auto sentByOther = answer(4, 0, {});
    // True only if all required fields are set, which rules out the two requests being equal
    // merely because both are incomplete.
    EXPECT_TRUE(sentByBinding.data().addconfigurationclass().configurationclass().IsInitialized());
    EXPECT_EQ(sentByBinding.data().SerializeAsString(), sentByOther.data().SerializeAsString());
}

// Holds no stub, because each test needs one with its own reply time.
struct SyncStubTest : ::testing::Test {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
};

TEST_F(SyncStubTest, WaitsAtMostTheReplyTimeAndThrowsATimeoutWithItsThrowSite) {
    SyncStub sync(kUri, replyTime(300), {}, transport);
    // Taken before the call, so that the check further down proves the stub waited at least its
    // full 300 ms rather than giving up early.
    const auto started = std::chrono::steady_clock::now();
    try {
        sync.getMetadataClass("late");
        FAIL() << "expected a time-out";
    } catch (const qor::tov::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
        // Wrapped like every other exception of the stubs.
        const auto* wrapped = dynamic_cast<const boost::exception*>(&e);
        // An ASSERT, since the pointer is dereferenced in the lines that follow.
        ASSERT_NE(wrapped, nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_file>(*wrapped), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_line>(*wrapped), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(*wrapped), nullptr);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(transport->receiveRequest().size(), 4u);  // it was sent all the same

    // A negative reply time counts as already expired and must not turn into an endless wait. The
    // null argument is still reported as such and not as a time-out, so it is checked before any
    // waiting.
    SyncStub immediate(kUri, replyTime(-5), {}, transport);
    EXPECT_THROW(immediate.heartbeat(), qor::tov::TimeoutException);
    EXPECT_THROW(immediate.addMetadataClass(nullptr), qor::tov::DataEntityNullException);
}

TEST_F(SyncStubTest, ReturnsResultsAndRethrowsDeclaredExceptionsAndClosesOnce) {
    SyncStub sync(kUri, {}, {}, transport);
    // A synchronous call blocks its caller until the reply is there, so the server's part needs a
    // thread of its own. It answers the first request with 41 and the second with a declared
    // exception.
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            auto frames = transport->receiveRequest(std::chrono::milliseconds(5000));
            // Leaves the thread if no request came in time, so that join() below can't block for
            // ever.
            if (frames.size() != 4u) return;
            Reply reply;
            reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
            auto* out = reply.mutable_data()->mutable_increasemetadatainstanceversion();
            if (i == 0) out->set_retval(41);
            else out->mutable_exretrievefailedexception()->set_description("gone");
            transport->reply({topicFrame(), frames[2].to_string(), reply.SerializeAsString()});
        }
    });
    EXPECT_EQ(sync.increaseMetadataInstanceVersion("m"), 41u);
    EXPECT_THROW(sync.increaseMetadataInstanceVersion("m"), control::RetrieveFailedException);
    server.join();
    sync.close();
    // Closing a second time must have no effect; a call made afterwards is refused.
    sync.close();
    EXPECT_THROW(sync.heartbeat(), qor::tov::IllegalStateException);
}

// On the thread that delivers a transport's events (here the double's, in place of the
// core thread) a synchronous call of a client of that transport could never get its reply:
// it fails at once, sends nothing and says why. A client of another transport is served
// by that transport's thread and works there.
TEST_F(SyncStubTest, CallOnItsTransportsCoreThreadFailsAtOnceAndSendsNothing) {
    SyncStub sync(kUri, replyTime(5000), {}, transport);
    auto otherTransport = std::make_shared<ScriptedTransport>();
    SyncStub other(kUri, replyTime(5000), {}, otherTransport);
    CapturedLogger log("qes.tov.wob.client", log4cplus::ERROR_LOG_LEVEL);
    struct Case {
        const char* operation;
        std::function<void()> call;
    };
    // Operations with no, one and two arguments, as the refusal must work in each form and name
    // the operation that was called.
    const std::vector<Case> cases = {
        {"heartbeat", [&] { sync.heartbeat(); }},
        {"getMetadataClass", [&] { sync.getMetadataClass("m"); }},
        {"getMetadataInstanceByVersion", [&] { sync.getMetadataInstanceByVersion("m", 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // Clears what the previous case logged, so that the count below can ask for exactly one
        // entry per refused call.
        log->reset();
        std::string outcome = "returned";
        bool wrapped = false;
        // The lambda stores its findings in local variables that are read right afterwards, so
        // runOnWorker() must not return before the lambda has finished. Exceptions are caught
        // inside it to keep them from leaving the worker's thread.
        transport->runOnWorker([&] {
            try {
                c.call();
            } catch (const qor::tov::IllegalStateException& e) {
                outcome = e.what();
                wrapped = dynamic_cast<const boost::exception*>(&e) != nullptr;
            } catch (const std::exception& e) {
                outcome = std::string("other: ") + e.what();
            }
        });
        const std::string text = std::string("Synchronous call ") + c.operation +
                                 " refused: made on the transport core's thread (in a listener or callback of the"
                                 " transport that serves this client), which alone delivers its reply, so it would"
                                 " never end; make the call through an asynchronous client there";
        EXPECT_EQ(outcome, text);
        EXPECT_TRUE(wrapped);  // thrown like every other exception of the stubs
        EXPECT_EQ(log->count(log4cplus::ERROR_LOG_LEVEL, text), 1);
    }
    EXPECT_TRUE(transport->receiveRequest(100ms).empty());
    bool answered = false;
    // The reply for the other client comes from a separate thread, because the heartbeat below
    // blocks the first transport's worker until it has been answered.
    std::thread server([&] {
        auto frames = otherTransport->receiveRequest(5000ms);
        if (frames.size() == 4u) otherTransport->reply({topicFrame(), frames[2].to_string(), replyBytes()});
    });
    transport->runOnWorker([&] { answered = other.heartbeat(); });
    server.join();
    EXPECT_TRUE(answered);
}

TEST(ClientEntryPoints, BothFactoriesAreExportedUnderTheirPlainNames) {
    // RTLD_NOW resolves the library's undefined functions at load time, so a missing one fails
    // here with the text of dlerror() and not later at a call.
    void* library = dlopen(BINDING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym() compares names literally, so a factory exported with a mangled C++ name would not be
    // found.
    EXPECT_NE(dlsym(library, "generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync"), nullptr);
    EXPECT_NE(dlsym(library, "generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync"), nullptr);
}

}  // namespace
