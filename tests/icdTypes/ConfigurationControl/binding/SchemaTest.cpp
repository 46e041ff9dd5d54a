// Properties of the wire schema that the client, server and subscribers rely on.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "ConfigurationControl.pb.h"

namespace {

namespace wire = generated::wob::qor::config::service::control;

// False means either malformed bytes or a missing required field. Parsing partially and then
// checking gives the verdict of ParseFromString without its error log for incomplete messages.
template <class M>
bool decodes(const std::string& bytes) {
    M message;
    return message.ParsePartialFromString(bytes) && message.IsInitialized();
}

// The size changes with nearly any edit to the schema, such as a longer field name, but an edit
// that keeps the length passes unnoticed here.
TEST(Schema, EmbeddedDescriptorHasTheAgreedSize) {
    google::protobuf::FileDescriptorProto file;
    wire::MetadataClass::descriptor()->file()->CopyTo(&file);
    EXPECT_EQ(file.ByteSizeLong(), 17849u);
    EXPECT_EQ(file.message_type_size(), 75);
    ASSERT_EQ(file.dependency_size(), 3);
    EXPECT_EQ(file.dependency(0), "wob.proto");
    EXPECT_EQ(file.dependency(1), "tovTypes.proto");
    EXPECT_EQ(file.dependency(2), "QesCommonTypes.proto");
}

TEST(Schema, ExtremeNumbersTravelUnchanged) {
    wire::ConfigurationServiceControl_deleteConfigurationInstance_In in;
    in.set_configurationinstanceuri("uri");
    // The largest unsigned 32-bit value would come back altered if the field were narrower.
    in.set_version(4294967295u);
    wire::ConfigurationServiceControl_deleteConfigurationInstance_In back;
    ASSERT_TRUE(back.ParseFromString(in.SerializePartialAsString()));
    EXPECT_EQ(back.version(), 4294967295u);

    wire::ConfigurationValue value;
    value.set_metadatainstanceversion(-1);
    // Only this field is set, so the encoding is a one-byte tag and four value bytes; substr(1)
    // drops the tag. The partial form is needed because the rest of the record is unset.
    auto bytes = value.SerializePartialAsString();
    // sfixed32: tag then the same four bytes as 0xFFFFFFFF.
    EXPECT_EQ(bytes.substr(1), std::string(4, '\xff'));
}

TEST(Schema, UndeclaredAttributeTypeIsRefusedAtAnyDepth) {
    wire::MetadataAttribute attribute;
    attribute.set_attributename("a");
    attribute.set_attributetype(generated::wob::qor::common::STRING);
    std::string bytes = attribute.SerializePartialAsString();
    // STRING is encoded as a single zero byte at the very end, which is what lets the next line
    // swap the value in place. 99 is below 128 and so also fits one varint byte.
    ASSERT_EQ(bytes.back(), '\0');
    bytes.back() = 99;  // the enumeration's value on the wire
    // A proto2 parser puts an undeclared enumeration value among the unknown fields. Parsing
    // succeeds, but the attribute type stays unset and the completeness check fails.
    EXPECT_FALSE(decodes<wire::MetadataAttribute>(bytes));

    wire::MetadataClass cls;
    cls.set_name("c");
    cls.set_parent("p");
    cls.set_generictype(generated::wob::qor::common::STRING);
    std::string outer = cls.SerializePartialAsString();
    // The class decodes before the attribute is appended, so the refusal below is due to the
    // attribute alone.
    ASSERT_TRUE(decodes<wire::MetadataClass>(outer));
    // The tag is the field number times 8 plus wire type 2: 4 * 8 + 2 = 34, or 0x22.
    outer += '\x22';  // field 4, length-delimited
    // One byte holds the length only while it is below 128; the short attribute record stays well
    // under that.
    outer += static_cast<char>(bytes.size());
    outer += bytes;
    EXPECT_FALSE(decodes<wire::MetadataClass>(outer));
}

TEST(Schema, EnvelopesAndUnions) {
    struct Case {
        const char* what;
        bool (*decodes)();
        bool expected;
    };
    // The lambdas capture nothing, so they convert to plain function pointers. They serialize
    // partially because several records lack required fields on purpose.
    const Case cases[] = {
        {"call with no member", [] { return ::decodes<wire::ConfigurationServiceControl_Call>(""); }, true},
        {"request without header",
         [] {
             wire::ConfigurationServiceControl_Request request;
             // Calling mutable_data() is enough to make the empty member present, so the header is
             // the only thing missing.
             request.mutable_data();
             return ::decodes<wire::ConfigurationServiceControl_Request>(request.SerializePartialAsString());
         },
         false},
        {"request without data",
         [] {
             wire::ConfigurationServiceControl_Request request;
             request.mutable_header();
             return ::decodes<wire::ConfigurationServiceControl_Request>(request.SerializePartialAsString());
         },
         false},
        {"request whose argument record lacks an argument",
         [] {
             wire::ConfigurationServiceControl_Request request;
             request.mutable_header();
             // Only the name is set and the version left out: the completeness check reaches down
             // into the nested argument record.
             request.mutable_data()->mutable_getmetadatainstancebyversion()->set_metadatainstancename("m");
             return ::decodes<wire::ConfigurationServiceControl_Request>(request.SerializePartialAsString());
         },
         false},
        {"reply without data",
         [] {
             wire::ConfigurationServiceControl_Reply reply;
             // With a code in the header a reply is complete even without data; the next case
             // leaves the code out and is refused.
             reply.mutable_header()->set_code(qor::tov::wob::rr::COMPLETED);
             return ::decodes<wire::ConfigurationServiceControl_Reply>(reply.SerializePartialAsString());
         },
         true},
        {"reply with an empty header",
         [] {
             wire::ConfigurationServiceControl_Reply reply;
             reply.mutable_header();
             return ::decodes<wire::ConfigurationServiceControl_Reply>(reply.SerializePartialAsString());
         },
         false},
        {"heartbeat result without retval",
         [] { return ::decodes<wire::ConfigurationServiceControl_heartbeat_Out>(""); }, false},
        {"any other result record empty",
         [] { return ::decodes<wire::ConfigurationServiceControl_getMetadataClass_Out>(""); }, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decodes(), c.expected) << c.what;

    // A call with no member encodes to nothing and reports case 0. Merely touching a member
    // selects it, and the case then equals its field number, 8 for getmetadataclass.
    wire::ConfigurationServiceControl_Call call;
    EXPECT_EQ(call.SerializePartialAsString(), "");
    EXPECT_EQ(call.request_case(), 0);
    call.mutable_getmetadataclass();
    EXPECT_EQ(call.request_case(), 8);
}

}  // namespace
