// Properties of the telemetry-management wire schema that client and server rely on,
// and of the serialisable exception's record that its replies carry.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "qor/telemetry/management/QesTelemetryManagement.h"

namespace {

namespace wire = generated::wob::qor::telemetry::management;
using google::protobuf::FieldDescriptor;

// Parsing in the partial mode accepts bytes that lack required fields, so IsInitialized, which
// also looks into nested messages, decides that question separately. The result is false for
// malformed bytes as well as for a missing required field.
template <class M>
bool decodes(const std::string& bytes) {
    M message;
    return message.ParsePartialFromString(bytes) && message.IsInitialized();
}

// Pins the shape of the compiled-in schema file as a whole. The size is that of the descriptor
// itself when encoded, not of any message, so renaming a field or adding an import normally
// changes it even when the field table below still passes.
TEST(Schema, EmbeddedDescriptorHasTheAgreedSize) {
    google::protobuf::FileDescriptorProto file;
    wire::TelemetryServiceManagement_Reply::descriptor()->file()->CopyTo(&file);
    EXPECT_EQ(file.ByteSizeLong(), 1523u);
    EXPECT_EQ(file.package(), "generated.wob.qor.telemetry.management");
    EXPECT_FALSE(file.has_options());
    // Required fields, on which the envelope cases below depend, exist in proto2 but not in
    // proto3.
    EXPECT_EQ(wire::TelemetryServiceManagement_Reply::descriptor()->file()->syntax(),
              google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    // An ASSERT, because the three indexed reads that follow would go out of range on a shorter
    // list. The expected order is that of the imports.
    ASSERT_EQ(file.dependency_size(), 3);
    EXPECT_EQ(file.dependency(0), "wob.proto");
    EXPECT_EQ(file.dependency(1), "tovTypes.proto");
    EXPECT_EQ(file.dependency(2), "QesSerializableException.proto");
    // Seven of the eight messages have rows in the next test; the eighth is the _In record without
    // fields.
    EXPECT_EQ(file.message_type_size(), 8);
}

// The wire contract: every field with its number, label and union.
TEST(Schema, FieldNumbersLabelsAndUnions) {
    // One expected field. The empty string stands for "none" in both type and oneof, so that the
    // checks need no null handling.
    struct Row {
        const google::protobuf::Descriptor* message;
        const char* field;
        int number;
        FieldDescriptor::Label label;
        const char* type;  // message type, or "" for a string
        const char* oneof;
    };
    const auto optional = FieldDescriptor::LABEL_OPTIONAL;
    const auto required = FieldDescriptor::LABEL_REQUIRED;
    const char* exception = "generated.wob.qor.error.icd.QesSerializableException";
    // The data field is required in a request but optional in a reply, which lets a reply consist
    // of a header and its code alone. In both _Out records the exception has number 2, and the
    // count at the end of the test confirms that nothing is declared beside it.
    const Row rows[] = {
        {wire::TelemetryServiceManagement_refreshConfigurations_In::descriptor(), "dataCaptureIds", 1,
         FieldDescriptor::LABEL_REPEATED, "", ""},
        {wire::TelemetryServiceManagement_Call::descriptor(), "refreshConfigurations", 1, optional,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_refreshConfigurations_In", "request"},
        {wire::TelemetryServiceManagement_Call::descriptor(), "refreshAllConfigurations", 2, optional,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_refreshAllConfigurations_In", "request"},
        {wire::TelemetryServiceManagement_Request::descriptor(), "header", 1, required, "qor.tov.wob.rr.RequestHeader",
         ""},
        {wire::TelemetryServiceManagement_Request::descriptor(), "data", 2, required,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_Call", ""},
        {wire::TelemetryServiceManagement_refreshConfigurations_Out::descriptor(), "exQesSerializableException", 2,
         optional, exception, ""},
        {wire::TelemetryServiceManagement_refreshAllConfigurations_Out::descriptor(), "exQesSerializableException", 2,
         optional, exception, ""},
        {wire::TelemetryServiceManagement_Return::descriptor(), "refreshConfigurations", 1, optional,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_refreshConfigurations_Out", "reply"},
        {wire::TelemetryServiceManagement_Return::descriptor(), "refreshAllConfigurations", 2, optional,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_refreshAllConfigurations_Out", "reply"},
        {wire::TelemetryServiceManagement_Reply::descriptor(), "header", 1, required, "qor.tov.wob.rr.ReplyHeader", ""},
        {wire::TelemetryServiceManagement_Reply::descriptor(), "data", 2, optional,
         "generated.wob.qor.telemetry.management.TelemetryServiceManagement_Return", ""},
    };
    int fields = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message->name() + "." + row.field);
        // The lookup gives null for a name that the message does not declare; the ASSERT after it
        // ends the test before the pointer is used.
        const FieldDescriptor* field = row.message->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), row.number);
        EXPECT_EQ(field->label(), row.label);
        // The conditional yields a std::string, so the comparison with the row's C string is by
        // content and not by address.
        EXPECT_EQ(field->message_type() ? field->message_type()->full_name() : "", row.type);
        // An empty type only says that the field is no message. This check narrows it to a string,
        // so that an integer or bytes field cannot pass.
        if (!field->message_type()) {
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_STRING);
        }
        EXPECT_EQ(field->containing_oneof() ? field->containing_oneof()->name() : "", row.oneof);
        ++fields;
    }
    // No field beyond those listed; the _In record of refreshAllConfigurations has none.
    int declared = 0;
    // Sums the fields of every message in the file, union members included: 1 + 2 + 2 + 1 + 1 + 2
    // + 2 + 0 = 11, one for each row. A field added to the schema without a row makes the two
    // counts differ.
    const auto* file = wire::TelemetryServiceManagement_Reply::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) declared += file->message_type(i)->field_count();
    EXPECT_EQ(declared, fields);
}

// Server code must be able to tell "refresh this empty list" from "no operation chosen", and must
// get the identifiers back exactly as they were given.
TEST(Schema, IdentifiersKeepOrderDuplicatesAndEmptiness) {
    wire::TelemetryServiceManagement_Request request;
    request.mutable_header();
    // Calling the mutable accessor is enough to select the union member, although nothing is
    // written into it.
    request.mutable_data()->mutable_refreshconfigurations();
    // An empty list encodes no identifier field, but the union member is there.
    EXPECT_EQ(request.data().SerializePartialAsString(), std::string("\x0a\x00", 2));
    // The bytes are 0x0a, which is field 1 with wire type 2 (1 * 8 + 2), and a length of 0. The
    // length argument 2 is needed because a plain C string would end before the zero byte.
    wire::TelemetryServiceManagement_Request back;
    ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
    EXPECT_TRUE(back.data().has_refreshconfigurations());
    EXPECT_EQ(back.data().refreshconfigurations().datacaptureids_size(), 0);

    const std::vector<std::string> ids = {"b", "a", "", "b"};
    for (const auto& id : ids) request.mutable_data()->mutable_refreshconfigurations()->add_datacaptureids(id);
    // ParseFromString clears the target first, so nothing from the earlier decoding is merged in.
    // Each identifier has its own tag and length, the empty one being just 0a 00, which is how all
    // four entries survive.
    ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
    const auto& decoded = back.data().refreshconfigurations().datacaptureids();
    EXPECT_EQ(std::vector<std::string>(decoded.begin(), decoded.end()), ids);
}

// Shows which incomplete messages the decoder itself turns away and which reach the code behind
// it.
TEST(Schema, EnvelopesAndUnions) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because none of the lambdas captures anything.
        bool (*decodes)();
        bool expected;
    };
    // The incomplete messages are encoded with SerializePartialAsString, since SerializeAsString
    // expects all required fields to be set. In the garbage case each byte has its continuation
    // bit set, so the first tag never ends and parsing itself fails.
    const Case cases[] = {
        {"call with no member", [] { return ::decodes<wire::TelemetryServiceManagement_Call>(""); }, true},
        {"request without header",
         [] {
             wire::TelemetryServiceManagement_Request request;
             request.mutable_data()->mutable_refreshallconfigurations();
             return ::decodes<wire::TelemetryServiceManagement_Request>(request.SerializePartialAsString());
         },
         false},
        {"request without data",
         [] {
             wire::TelemetryServiceManagement_Request request;
             request.mutable_header();
             return ::decodes<wire::TelemetryServiceManagement_Request>(request.SerializePartialAsString());
         },
         false},
        {"request whose call has no member",
         [] {
             // The call is present but empty. No union member is ever required, so this request
             // decodes, and whoever handles it still has to look at request_case.
             wire::TelemetryServiceManagement_Request request;
             request.mutable_header();
             request.mutable_data();
             return ::decodes<wire::TelemetryServiceManagement_Request>(request.SerializePartialAsString());
         },
         true},
        {"garbage", [] { return ::decodes<wire::TelemetryServiceManagement_Request>("\xff\xff\xff"); }, false},
        {"reply without data",
         [] {
             wire::TelemetryServiceManagement_Reply reply;
             reply.mutable_header()->set_code(qor::tov::wob::rr::UNKNOWN_REQUEST);
             return ::decodes<wire::TelemetryServiceManagement_Reply>(reply.SerializePartialAsString());
         },
         true},
        {"reply whose header lacks the code",
         [] {
             // The header is there, so the refusal comes from the nested check: the code is
             // required inside the reply header.
             wire::TelemetryServiceManagement_Reply reply;
             reply.mutable_header();
             return ::decodes<wire::TelemetryServiceManagement_Reply>(reply.SerializePartialAsString());
         },
         false},
        {"result without exception record",
         [] { return ::decodes<wire::TelemetryServiceManagement_refreshAllConfigurations_Out>(""); }, true},
        {"return with no member", [] { return ::decodes<wire::TelemetryServiceManagement_Return>(""); }, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decodes(), c.expected) << c.what;

    // The dispatcher answers with the member of the same number as the call's.
    wire::TelemetryServiceManagement_Call call;
    call.mutable_refreshallconfigurations();
    wire::TelemetryServiceManagement_Return result;
    result.mutable_refreshallconfigurations();
    // The case value is the field number of the selected member, and 0 when none is selected. The
    // casts are needed because call and return have separate enum types.
    EXPECT_EQ(static_cast<int>(call.request_case()), 2);
    EXPECT_EQ(static_cast<int>(result.reply_case()), 2);
    // Both encode as 12 00: field 2 with wire type 2 (2 * 8 + 2 = 18), then length 0, as neither
    // member holds a field.
    EXPECT_EQ(call.SerializeAsString(), result.SerializeAsString());
}

// The record's fields are the exception's attributes by name and order, as the
// interface description lists its members.
TEST(SerializableExceptionRecord, FieldsAreTheDescriptionsMembersInOrder) {
    const std::string description = qor::telemetry::management::AsyncTelemetryServiceManagement::serviceDescription();
    const auto begin = description.find("<exception name=\"QesSerializableException\">");
    // Searched from the start of the text, so this is the first closing tag of all; the exception
    // wanted here has to be the first one described.
    const auto end = description.find("</exception>");
    ASSERT_NE(begin, std::string::npos);
    std::vector<std::string> members;
    // A failed search returns npos, the largest value, which is never below end and so stops the
    // loop too. Each new search starts inside the name just read and cannot find the same member
    // again.
    for (auto at = description.find("<member name=\"", begin); at < end; at = description.find("<member name=\"", at)) {
        // 14 is the length of the searched text up to and including the opening quote, so that at
        // now points to the first letter of the name. For qesExceptionStack the next quote lies 17
        // characters on, and substr takes those 17.
        at += 14;
        members.push_back(description.substr(at, description.find('"', at) - at));
    }
    // Guards the indexing of members in the loop below.
    ASSERT_EQ(members.size(), 10u);

    const auto* record = qor::error::icd::wob::QesSerializableExceptionImpl::Record::descriptor();
    EXPECT_EQ(record->full_name(), "generated.wob.qor.error.icd.QesSerializableException");
    ASSERT_EQ(record->field_count(), 10);
    for (int i = 0; i < 10; ++i) {
        const FieldDescriptor* field = record->field(i);
        SCOPED_TRACE(field->name());
        EXPECT_EQ(field->name(), members[static_cast<std::size_t>(i)]);
        // Index and number run in step, so a member inserted in the middle of the description
        // would renumber the ones after it and break peers that use the old numbers.
        EXPECT_EQ(field->number(), i + 1);
        if (field->name() == "qesExceptionStack") {
            EXPECT_TRUE(field->is_repeated());
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_STRING);
        } else if (field->name() == "qesCreationDate") {
            EXPECT_TRUE(field->is_optional());
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_INT64);
        } else {
            EXPECT_TRUE(field->is_optional());
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_STRING);
        }
    }
}

}  // namespace
