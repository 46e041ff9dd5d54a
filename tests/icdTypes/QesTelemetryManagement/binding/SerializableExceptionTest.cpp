// The declared serialisable exception and its binding: shared attribute blocks and
// wire records, the fixed what() text, and the conversion to and from a reply.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/exception/exception.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "icdTypes/QesTelemetryManagement/support/TelemetryTestSupport.h"
#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "qor/tov/future.h"
#include "support/AllocationCount.h"
#include "tov/wob/detail/binding/StringList.h"

namespace {

using qor::error::icd::QesSerializableException;
using qor::error::icd::wob::QesSerializableExceptionImpl;
using telemetrytest::expectAttributes;
using telemetrytest::sampleAttributes;
namespace wire = generated::wob::qor::telemetry::management;

// The leading colons are part of the text that what() returns.
const char* const className = "::qor::error::icd::QesSerializableException";

// Covers nine of the ten attributes. The tenth, the exception stack, is a repeated field; such
// fields have no presence in protobuf, only a size.
void expectAllSingularFieldsPresent(const QesSerializableExceptionImpl::Record& r) {
    EXPECT_TRUE(r.has_qestype() && r.has_qesmethodname() && r.has_qesclassname() && r.has_qesfilename() &&
                r.has_qeshostname() && r.has_qesstacktrace() && r.has_qesmessage() && r.has_qesdetails() &&
                r.has_qescreationdate());
}

TEST(SerializableException, DefaultsAndWhat) {
    const QesSerializableException plain;
    expectAttributes(plain, QesSerializableException::Attributes());
    EXPECT_STREQ(plain.what(), className);
    // The qualified call bypasses the override and shows that the base class was given an empty
    // message, so the class name comes from the override alone.
    EXPECT_STREQ(plain.std::runtime_error::what(), "");

    // What a binding reports is the class name too, whatever its record holds.
    QesSerializableExceptionImpl::Record record;
    record.set_qesmessage("the message is not what()");
    record.set_qestype("X");
    EXPECT_STREQ(QesSerializableExceptionImpl(record).what(), className);
    EXPECT_STREQ(QesSerializableExceptionImpl(QesSerializableException(sampleAttributes())).what(), className);
}

TEST(SerializableException, CopiesShareOneAttributeBlock) {
    // Held by pointer so that the original can be destroyed before the copy is read.
    auto original = std::make_unique<QesSerializableException>(sampleAttributes());
    const long before = allocationCount();
    QesSerializableException copy(*original);
    // Taken into a variable before any test macro runs, so that only the copy construction lies
    // between the two readings.
    const long during = allocationCount() - before;
    EXPECT_EQ(during, 0) << "a copy duplicated the attributes";
    // The copy must keep the shared block alive by itself once the original is gone.
    original.reset();
    expectAttributes(copy, sampleAttributes());
}

TEST(SerializableException, BindingReadsBackEveryAttributeBothWays) {
    const QesSerializableException raised(sampleAttributes());
    const QesSerializableExceptionImpl fromException(raised);
    expectAttributes(fromException, sampleAttributes());
    expectAllSingularFieldsPresent(fromException.record());

    // From that binding's record, and from the binding seen as a plain exception.
    expectAttributes(QesSerializableExceptionImpl(fromException.record()), sampleAttributes());
    // The base reference selects the constructor that takes a plain exception instead of the copy
    // constructor. It must get the values from the object's own getters, because the base part of
    // a binding holds only defaults.
    const QesSerializableException& asBase = fromException;
    expectAttributes(QesSerializableExceptionImpl(asBase), sampleAttributes());
}

TEST(SerializableException, EmptyAttributesAreStillSent) {
    const QesSerializableExceptionImpl binding{QesSerializableException()};
    // The conversion sets every singular field explicitly, even to an empty string or 0, so a
    // receiver can tell an empty attribute from one that was never sent.
    expectAllSingularFieldsPresent(binding.record());
    EXPECT_EQ(binding.record().qesexceptionstack_size(), 0);

    // They stay present through an encoded reply.
    wire::TelemetryServiceManagement_refreshAllConfigurations_Out out;
    *out.mutable_exqesserializableexception() = binding.record();
    wire::TelemetryServiceManagement_refreshAllConfigurations_Out back;
    ASSERT_TRUE(back.ParseFromString(out.SerializeAsString()));
    expectAllSingularFieldsPresent(back.exqesserializableexception());
}

TEST(SerializableException, AbsentFieldsReadAsDefaultsAndUnknownOnesAreKept) {
    QesSerializableExceptionImpl::Record partial;
    partial.set_qesmessage("only this");
    // Field 99, a string a newer peer might add: kept by the copy, untouched.
    std::string bytes = partial.SerializeAsString() + std::string("\x9a\x06\x03new", 6);
    QesSerializableExceptionImpl::Record received;
    // The appended tag is 99 * 8 + 2 = 794, written as the varint 9a 06; then come the length 3
    // and the text. The parser does not know the number and stores the field among the unknown
    // ones instead of failing.
    ASSERT_TRUE(received.ParseFromString(bytes));

    const QesSerializableExceptionImpl binding(received);
    QesSerializableException::Attributes expected;
    expected.qesMessage = "only this";
    expectAttributes(binding, expected);
    // Reading an absent attribute yields its default without marking the field as present.
    EXPECT_FALSE(binding.record().has_qestype());
    EXPECT_FALSE(binding.record().has_qescreationdate());
    // Byte equality holds because unknown fields are written after the known ones, which is where
    // the test put field 99.
    EXPECT_EQ(binding.record().SerializeAsString(), bytes);
}

TEST(SerializableException, BindingCopiesShareTheRecordAndGetANewDefaultBlock) {
    const QesSerializableExceptionImpl binding{QesSerializableException(sampleAttributes())};
    const QesSerializableExceptionImpl copy(binding);
    // Equal addresses, not just equal contents: copying a binding does not copy its record.
    EXPECT_EQ(&copy.record(), &binding.record());
    expectAttributes(copy, sampleAttributes());

    // Cut down to the base type, only the binding's never-filled block is left.
    const QesSerializableException sliced(binding);
    // Code that catches this exception by value as the base type would therefore lose all
    // attributes; it has to catch by reference.
    expectAttributes(sliced, QesSerializableException::Attributes());
    EXPECT_STREQ(sliced.what(), className);
}

// Only the handler for E gives true. Any other exception type, or no exception at all, ends in
// false.
template <class E>
bool caughtAs(const QesSerializableExceptionImpl& binding) {
    try {
        qor::tov::throw_exception(binding);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST(SerializableException, ThrownWithTheThrowSiteItIsCaughtAsEveryBase) {
    const QesSerializableExceptionImpl binding{QesSerializableException(sampleAttributes())};
    // Each check throws afresh, so the result for one base type does not depend on the order of
    // the checks.
    EXPECT_TRUE(caughtAs<QesSerializableExceptionImpl>(binding));
    EXPECT_TRUE(caughtAs<QesSerializableException>(binding));
    EXPECT_TRUE(caughtAs<qor::tov::TovException>(binding));
    EXPECT_TRUE(caughtAs<std::runtime_error>(binding));
    EXPECT_TRUE(caughtAs<std::exception>(binding));
    EXPECT_TRUE(caughtAs<boost::exception>(binding));
}

TEST(SerializableException, ThroughAFutureItKeepsItsTypeAndRecord) {
    const QesSerializableExceptionImpl binding{QesSerializableException(sampleAttributes())};
    qor::tov::promise<void> promise;
    try {
        qor::tov::throw_exception(binding);
    } catch (...) {
        // Must be called inside the handler, since boost::current_exception captures the exception
        // being handled at that moment.
        promise.set_exception(boost::current_exception());
    }
    auto future = promise.get_future();
    try {
        future.get();
        FAIL() << "no exception";
    } catch (const QesSerializableExceptionImpl& e) {
        expectAttributes(e, sampleAttributes());
        EXPECT_EQ(&e.record(), &binding.record());
    }
}

TEST(SerializableException, CopiesAreReadOnSeveralThreadsAtOnce) {
    const QesSerializableExceptionImpl binding{QesSerializableException(sampleAttributes())};
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // The references stay valid because all readers are joined before binding and mismatches
        // go out of scope.
        readers.emplace_back([&binding, &mismatches] {
            for (int i = 0; i < 200; ++i) {
                const QesSerializableExceptionImpl copy(binding);
                const QesSerializableException base(copy);
                // The copy must show the full stack while its sliced base shows the empty default
                // message. Mismatches are counted over 4 * 200 = 800 rounds and judged once, after
                // the join.
                if (copy.getQesExceptionStack() != sampleAttributes().qesExceptionStack || base.getQesMessage() != "")
                    ++mismatches;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Server side: the implementation's exception goes into a reply; client side: the
// reply's record becomes the binding that the caller catches.
TEST(SerializableException, TravelsThroughAnEncodedReply) {
    // Zero, a negative value and both ends of the 64-bit range, to show that no date is treated as
    // "not set" or cut short.
    const std::int64_t dates[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t date : dates) {
        // A fresh sample in each round, so the 600 added frames do not pile up from one date to
        // the next. Their texts repeat every seven entries, which would expose any removal of
        // duplicates.
        auto attributes = sampleAttributes();
        attributes.qesCreationDate = date;
        // Longer than the description's bound of 500 entries: nothing limits it.
        for (int i = 0; i < 600; ++i) attributes.qesExceptionStack.push_back("frame " + std::to_string(i % 7));

        const QesSerializableExceptionImpl raised{QesSerializableException(attributes)};
        wire::TelemetryServiceManagement_Reply reply;
        reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
        *reply.mutable_data()->mutable_refreshconfigurations()->mutable_exqesserializableexception() = raised.record();

        wire::TelemetryServiceManagement_Reply received;
        ASSERT_TRUE(received.ParseFromString(reply.SerializeAsString()));
        ASSERT_TRUE(received.data().refreshconfigurations().has_exqesserializableexception());
        // The same constructor as for a locally built record, here fed from the decoded reply.
        const QesSerializableExceptionImpl caught(received.data().refreshconfigurations().exqesserializableexception());
        SCOPED_TRACE(date);
        expectAttributes(caught, attributes);
    }
}

TEST(CreateVector, CopiesEveryElementInOrderWithExactCapacity) {
    google::protobuf::RepeatedPtrField<std::string> field;
    const auto empty = qor::tov::wob::detail::binding::createVector(field);
    EXPECT_TRUE(empty.empty());
    // An empty field must not cause storage to be reserved.
    EXPECT_EQ(empty.capacity(), 0u);

    for (const char* id : {"b", "a", "", "b", "c"}) *field.Add() = id;
    const auto ids = qor::tov::wob::detail::binding::createVector(field);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "", "b", "c"}));
    // Exactly five means that the size was known before the elements were copied; appending one by
    // one with doubling growth would go 1, 2, 4, 8 and leave room for eight.
    EXPECT_EQ(ids.capacity(), 5u);
}

}  // namespace
