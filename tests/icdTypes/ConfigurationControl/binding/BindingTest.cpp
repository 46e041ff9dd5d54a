// The 13 entity bindings as one family: every behaviour is checked on every type.
#include <climits>

#include <gtest/gtest.h>

#include "EntitySamples.h"

namespace {

using namespace samples;
namespace wob = qor::config::service::control::wob;

// Pass only a default-constructed message: IsInitialized() asks whether the required fields are
// present, so a filled message of another type would count as a list too.
bool isList(const google::protobuf::Message& message) {
    // The list types are the only ones whose empty message is complete.
    return message.IsInitialized();
}

// The fixture holds no state. It maps the interface T to its binding and its plain implementation,
// which the test bodies fetch through TestFixture because their base class depends on the type
// parameter.
template <class T>
class EntityBinding : public ::testing::Test {
protected:
    using Binding = typename BindingOf<T>::type;
    using Plain = typename PlainOf<T>::type;
};
TYPED_TEST_SUITE(EntityBinding, AllEntities);

TYPED_TEST(EntityBinding, RoundTripsThroughEveryEncodingForm) {
    using Binding = typename TestFixture::Binding;
    Binding source;
    fill<TypeParam>(source, 3);

    std::string asString;
    ASSERT_TRUE(source.toByteArray(asString));
    // The 24 bytes already in the message must be replaced, not appended to; the size comparison
    // below catches any that stay.
    zmq::message_t asMessage("stale bytes that must go", 24);
    ASSERT_TRUE(source.toByteArray(asMessage));
    ASSERT_EQ(asMessage.size(), asString.size());
    EXPECT_EQ(asMessage.to_string(), asString);

    Binding fromString, fromPointer;
    ASSERT_TRUE(fromString.fromByteArray(asString));
    ASSERT_TRUE(fromPointer.fromByteArray(asMessage.data(), asMessage.size()));
    EXPECT_TRUE(sameFields<TypeParam>(source, fromString));
    EXPECT_TRUE(sameFields<TypeParam>(source, fromPointer));
}

TYPED_TEST(EntityBinding, EmptyEntityEncodesToNothingThatOnlyListsDecode) {
    using Binding = typename TestFixture::Binding;
    Binding empty;
    // Starting with "x" shows that an empty encoding clears the target instead of leaving it
    // untouched.
    std::string bytes = "x";
    ASSERT_TRUE(empty.toByteArray(bytes));
    EXPECT_TRUE(bytes.empty());
    zmq::message_t message(5);
    ASSERT_TRUE(empty.toByteArray(message));
    EXPECT_EQ(message.size(), 0u);

    Binding decoded;
    EXPECT_EQ(decoded.fromByteArray(bytes), isList(*empty.m_message));
    // A null pointer with count zero must give the same verdict as the empty string, so a list
    // type accepts it.
    EXPECT_EQ(decoded.fromByteArray(nullptr, 0), isList(*empty.m_message));
}

TYPED_TEST(EntityBinding, RefusesGarbageAndOversizedCounts) {
    using Binding = typename TestFixture::Binding;
    Binding binding;
    // Read as a varint, the five bytes give the tag 4294967295, whose low three bits are 7, a wire
    // type protobuf does not define.
    EXPECT_FALSE(binding.fromByteArray(std::string("\xff\xff\xff\xff\x0f", 5)));
    // A count above the decoder's signed 32-bit range is refused before any read, also
    // one that truncates to the length of a valid encoding that the buffer does hold.
    fill<TypeParam>(binding, 1);
    std::string bytes;
    ASSERT_TRUE(binding.toByteArray(bytes));
    ASSERT_FALSE(bytes.empty());
    Binding decoded;
    // Decoding with the true size first proves that the refusals below come from the count alone.
    ASSERT_TRUE(decoded.fromByteArray(bytes.data(), bytes.size()));
    // As a signed 32-bit number the first count, 2147483648, would turn negative. The second would
    // lose its upper bits: for a 20-byte encoding, 4294967316 truncates to 20, so a decoder that
    // narrows before it checks would accept it.
    for (unsigned long count : {static_cast<unsigned long>(INT_MAX) + 1, (1ul << 32) + bytes.size()}) {
        EXPECT_FALSE(decoded.fromByteArray(bytes.data(), count)) << count;
    }
}

TYPED_TEST(EntityBinding, CloneIsDeepAndSetsEveryScalar) {
    using Binding = typename TestFixture::Binding;
    Binding source;
    fill<TypeParam>(source, 1);
    auto clone = source.clone();
    ASSERT_NE(dynamic_cast<Binding*>(clone.get()), nullptr);
    EXPECT_TRUE(sameFields<TypeParam>(source, *clone));
    EXPECT_NE(dynamic_cast<Binding&>(*clone).m_message.get(), source.m_message.get());
    // Refilling the clone with seed 2 and comparing the source with a fresh entity of seed 1
    // exposes storage the two still share.
    fill<TypeParam>(*clone, 2);
    Binding expected;
    fill<TypeParam>(expected, 1);
    EXPECT_TRUE(sameFields<TypeParam>(source, expected));

    // A clone of an empty binding has every scalar set, so its encoding decodes.
    auto emptyClone = Binding().clone();
    std::string bytes;
    ASSERT_TRUE(dynamic_cast<Binding&>(*emptyClone).toByteArray(bytes));
    Binding decoded;
    EXPECT_TRUE(decoded.fromByteArray(bytes));
}

TYPED_TEST(EntityBinding, CopyTakesAnyImplementationAndSharesNothing) {
    using Binding = typename TestFixture::Binding;
    typename TestFixture::Plain plain;
    fill<TypeParam>(plain, 4);
    Binding binding;
    // The plain entity is not a binding and has no message to take over, so its values have to
    // come through the interface's getters.
    binding.copy(plain);
    EXPECT_TRUE(sameFields<TypeParam>(plain, binding));
    // Every scalar is set after a copy, so the copy encodes completely.
    std::string bytes;
    ASSERT_TRUE(binding.toByteArray(bytes));
    Binding decoded;
    EXPECT_TRUE(decoded.fromByteArray(bytes));

    // Copying an empty binding over a filled one empties every field.
    Binding empty, target;
    // Values of seed 5 left behind would show in the comparison. It reads through getters, so it
    // cannot tell an unset field from one set to its default.
    fill<TypeParam>(target, 5);
    target.copy(empty);
    EXPECT_TRUE(sameFields<TypeParam>(empty, target));

    // Copying into itself keeps the values, lists included.
    Binding self;
    fill<TypeParam>(self, 6);
    // A copy that cleared its own lists before reading the source would lose them here.
    self.copy(self);
    Binding expected;
    fill<TypeParam>(expected, 6);
    EXPECT_TRUE(sameFields<TypeParam>(expected, self));
}

TYPED_TEST(EntityBinding, HasNoKey) {
    using Binding = typename TestFixture::Binding;
    Binding binding;
    fill<TypeParam>(binding, 7);
    EXPECT_FALSE(binding.hasKey());
    // Without a key an entity does not even match itself by key, and cloneKey() yields an entity
    // that reads like an empty one.
    EXPECT_FALSE(binding.keyEquals(binding));
    auto key = binding.cloneKey();
    EXPECT_TRUE(sameFields<TypeParam>(Binding(), *key));
}

TEST(EntityBinding, ListGettersReturnDeepCopies) {
    wob::ConfigurationInstanceImpl instance;
    fill<qor::config::service::control::ConfigurationInstance>(instance, 1);
    auto first = instance.getAttributes();
    auto second = instance.getAttributes();
    ASSERT_EQ(first.size(), 2u);
    // Each getter call builds new nodes, so a caller's change reaches the entity only when the
    // list is handed back through setAttributes().
    EXPECT_NE(first[0].get(), second[0].get());
    first[0]->setComment("changed");
    EXPECT_NE(instance.getAttributes()[0]->getComment(), "changed");
    instance.setAttributes(first);
    EXPECT_EQ(instance.getAttributes()[0]->getComment(), "changed");
    // The list holds copies: changing a node after it was set changes nothing.
    first[0]->setComment("later");
    EXPECT_EQ(instance.getAttributes()[0]->getComment(), "changed");

    // The same node given twice is stored as two equal elements; duplicates are not merged.
    instance.setAttributes({first[1], first[1]});
    auto twice = instance.getAttributes();
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_TRUE(sameFields<qor::config::service::control::ConfigurationValue>(*twice[0], *twice[1]));
    instance.setAttributes({});
    EXPECT_TRUE(instance.getAttributes().empty());
    EXPECT_THROW(instance.setAttributes({nullptr}), std::invalid_argument);
}

TEST(EntityBinding, ListElementsKeepTheirUnsetFields) {
    // A node whose parent was never set makes the whole list undecodable.
    wob::MetadataClassListImpl list;
    auto node = std::make_shared<wob::TreeStructureNodeImpl>();
    node->setItem("root");
    list.setMetadataClasses({node});
    std::string bytes;
    // Encoding accepts the incomplete node and the gap shows only on decoding. The list must
    // therefore keep the parent unset: stored as an empty string, it would count as present.
    ASSERT_TRUE(list.toByteArray(bytes));
    wob::MetadataClassListImpl decoded;
    EXPECT_FALSE(decoded.fromByteArray(bytes));
}

TEST(EntityBinding, ViewWritesThroughAndLeavesTheMessageAlive) {
    auto message = std::make_unique<wob::MetadataClassImpl::Message>();
    {
        // A binding built from a raw pointer does not own the message. The unique_ptr outside the
        // block does, so the name can still be read once the view is gone.
        wob::MetadataClassImpl view(message.get());
        view.setName("viewed");
    }
    EXPECT_EQ(message->name(), "viewed");
}

TEST(EntityBinding, DecodingDoesNotTellSameShapedTypesApart) {
    wob::TreeStructureNodeImpl node;
    node.setItem("item");
    node.setParent("parent");
    std::string bytes;
    ASSERT_TRUE(node.toByteArray(bytes));
    // The encoding carries field numbers and wire types but no type name, so two strings under the
    // same numbers decode as either type. The reader has to know the type beforehand.
    wob::MetadataAttributeValueImpl value;
    ASSERT_TRUE(value.fromByteArray(bytes));
    EXPECT_EQ(value.getAttributeName(), "item");
    EXPECT_EQ(value.getAttributeValue(), "parent");
}

TEST(EntityBinding, AttributeTypeOutsideTheEnumerationIsNeverStored) {
    wob::MetadataAttributeImpl attribute;
    EXPECT_THROW(attribute.setAttributeType(static_cast<qor::common::AttributeType>(99)), std::invalid_argument);
    // STRING is what the getter reports for an unset field, so only has_attributetype() proves
    // that the refused value left nothing behind.
    EXPECT_EQ(attribute.getAttributeType(), qor::common::STRING);
    EXPECT_FALSE(attribute.m_message->has_attributetype());
}

// A traceable entity derived from a binding carries its trace context through clone and copy.
class TracedValue : public wob::ConfigurationValueImpl, public qor::tov::ps::Traceable {
public:
    std::string getTraceContext() const override { return m_context; }
    void setTraceContext(const std::string& context) override { m_context = context; }
    std::string m_context;
};

TEST(EntityBinding, CopyCarriesTraceContextBetweenTraceables) {
    TracedValue source, target;
    source.m_context = "00-trace";
    // TracedValue does not override copy(), so the inherited one has to pass the context from one
    // Traceable to the other.
    target.copy(source);
    EXPECT_EQ(target.m_context, "00-trace");
}

}  // namespace
