/*
 * Describes the interface as list macros that produce no code until another macro is passed in,
 * which is then invoked once per row. TOV_CC_ENTITIES supplies names and hashes, and a consumer
 * can paste each name onto TOV_CC_FIELDS_ to walk that entity's fields, then paste the field's
 * kind to select its handling. TOV_CC_EXCEPTIONS works the same way, and the exceptions header
 * expands it into classes. TOV_CC_OPERATIONS takes three macros because its rows differ in length
 * by argument count. A changed row therefore reaches every expansion, and names must match exactly
 * across the tables.
 */
#pragma once
// The configuration-control interface as tables: the 13 entity types with their
// fields, and the 27 operations. Every class that repeats per entity or per
// operation is expanded from these rows, so a reader finds each case once here.
//
// Wire accessors are named by the protocol-buffer compiler, which lower-cases
// field names; the tables carry that spelling beside the interface's.

// ---- Entities -------------------------------------------------------------
// FIELD(Kind, AccessorSuffix, wireField, Element)
//   Kind: String | UInt32 | Int32 | AttrType | EntityList | StringList
//   AccessorSuffix: the interface's getX/setX; wireField: the generated accessor;
//   Element: the element entity of an EntityList, `_` otherwise.
#define TOV_CC_FIELDS_TreeStructureNode(FIELD) \
    FIELD(String, Item, item, _)               \
    FIELD(String, Parent, parent, _)
// A consumer that pastes the kind onto a macro name needs a macro for each kind used here.
// AttrType has its own because its setter takes an enumerator and not text: the printing example
// turns the second row into entity.setAttributeType(qor::common::STRING). This entity is also the
// element type of the Attributes list in MetadataClass.
#define TOV_CC_FIELDS_MetadataAttribute(FIELD)  \
    FIELD(String, AttributeName, attributename, _) \
    FIELD(AttrType, AttributeType, attributetype, _)
// Carries a value where MetadataAttribute carries a type, so the value is plain text and the
// entity itself does not say how to read it. It is the element type of the Attributes list in
// MetadataInstance.
#define TOV_CC_FIELDS_MetadataAttributeValue(FIELD) \
    FIELD(String, AttributeName, attributename, _)  \
    FIELD(String, AttributeValue, attributevalue, _)
// The fourth argument of the list row is a bare type name, so a consumer can build the element's
// class name from it. Every element type used in these tables stands earlier in TOV_CC_ENTITIES
// than the entity that contains it, here MetadataAttribute before MetadataClass. Keep that order
// when adding rows, so that code expanded per entity can refer to element types already expanded.
#define TOV_CC_FIELDS_MetadataClass(FIELD)          \
    FIELD(String, Name, name, _)                    \
    FIELD(String, Parent, parent, _)                \
    FIELD(AttrType, GenericType, generictype, _)    \
    FIELD(EntityList, Attributes, attributes, MetadataAttribute)
// The MetadataClass field is a String that shares its name with an entity type; the kind, not the
// name, decides that no entity is nested here. Version is unsigned, like the UInt version argument
// with which getMetadataInstanceByVersion and deleteMetadataInstance pick out one version of a
// named instance.
#define TOV_CC_FIELDS_MetadataInstance(FIELD)       \
    FIELD(String, Name, name, _)                    \
    FIELD(UInt32, Version, version, _)              \
    FIELD(String, MetadataClass, metadataclass, _)  \
    FIELD(AttrType, Type, type, _)                  \
    FIELD(EntityList, Attributes, attributes, MetadataAttributeValue)
// Only AttributeType is an enumerated type here; MetadataClass and ComplexType are strings, so
// they refer to other definitions by text and embed nothing. The entity is the element type of
// ConfigurationClass, while ConfigurationInstance holds ConfigurationValue elements instead.
#define TOV_CC_FIELDS_ConfigurationAttribute(FIELD)  \
    FIELD(String, AttributeName, attributename, _)   \
    FIELD(String, MetadataClass, metadataclass, _)   \
    FIELD(AttrType, AttributeType, attributetype, _) \
    FIELD(String, ComplexType, complextype, _)
// MetadataInstanceVersion is signed although the Version of MetadataInstance is unsigned, so
// copying one to the other converts, and a version above 2147483647 does not fit. AttributeValue
// is text whatever AttributeType says: the publishing example sends version 3 of its threshold as
// INTEGER with the text "30". The subscribing example orders samples by the number in Comment and
// then by this version, so "round 2" with version 3 becomes the pair (2, 3).
#define TOV_CC_FIELDS_ConfigurationValue(FIELD)                      \
    FIELD(String, MetadataInstance, metadatainstance, _)             \
    FIELD(Int32, MetadataInstanceVersion, metadatainstanceversion, _) \
    FIELD(String, MetadataInstanceType, metadatainstancetype, _)     \
    FIELD(String, AttributeName, attributename, _)                   \
    FIELD(AttrType, AttributeType, attributetype, _)                 \
    FIELD(String, AttributeValue, attributevalue, _)                 \
    FIELD(String, AttributeFile, attributefile, _)                   \
    FIELD(String, Comment, comment, _)
// Resembles MetadataClass but has no GenericType, and its list holds ConfigurationAttribute
// elements. Parent is a String and not a nested entity, so an encoded class does not contain its
// ancestors. Operations 4 and 22 take this entity whole, and operation 10 returns it.
#define TOV_CC_FIELDS_ConfigurationClass(FIELD) \
    FIELD(String, Name, name, _)                \
    FIELD(String, Parent, parent, _)            \
    FIELD(EntityList, Attributes, attributes, ConfigurationAttribute)
// URI shows why each row carries two spellings: the accessors are pasted as getURI and setURI
// while the wire accessor is uri, and the preprocessor cannot change case. The instance has its
// own unsigned Version, and each ConfigurationValue in Attributes carries a separate signed
// MetadataInstanceVersion. Operations 16 to 19 address an instance by its URI, with operation 19
// adding the version.
#define TOV_CC_FIELDS_ConfigurationInstance(FIELD)          \
    FIELD(String, URI, uri, _)                              \
    FIELD(UInt32, Version, version, _)                      \
    FIELD(String, ConfigurationClass, configurationclass, _) \
    FIELD(String, Name, name, _)                            \
    FIELD(EntityList, Attributes, attributes, ConfigurationValue)
// The elements are TreeStructureNode and not MetadataClass, so the result of getMetadataClassList
// holds just an Item and a Parent string per entry. Attributes and generic types come with the
// MetadataClass that getMetadataClass returns for one name.
#define TOV_CC_FIELDS_MetadataClassList(FIELD) \
    FIELD(EntityList, MetadataClasses, metadataclasses, TreeStructureNode)
// StringList is a repeated plain string, so the element column stays `_` and no entity type is
// involved. The result of getMetadataInstanceList therefore has no separate version field beside
// each string.
#define TOV_CC_FIELDS_MetadataInstanceList(FIELD) \
    FIELD(StringList, MetadataInstances, metadatainstances, _)
// Has the same shape as MetadataClassList, down to the element type, yet remains a distinct entity
// with its own type hash and wire accessor. Samples of the two are told apart by 0x33B54BE2 here
// against 0xF8E0186A there, so one row cannot stand in for the other.
#define TOV_CC_FIELDS_ConfigurationClassList(FIELD) \
    FIELD(EntityList, ConfigurationClasses, configurationclasses, TreeStructureNode)
// Returned by getConfigurationInstanceList, which takes no argument, whereas
// getMetadataInstanceList needs a type name. As in each of these tables, the last row ends without
// a backslash; a field added below it needs one on this row, or the macro ends early.
#define TOV_CC_FIELDS_ConfigurationInstanceList(FIELD) \
    FIELD(StringList, ConfigurationInstances, configurationinstances, _)

// ENTITY(Name, TypeHash): the 13 entity types in schema order, with the 32-bit
// type hash that publishers write into every sample header.
#define TOV_CC_ENTITIES(ENTITY)                   \
    ENTITY(TreeStructureNode, 0x6369CEB4u)        \
    ENTITY(MetadataAttribute, 0xAAC2756Du)        \
    ENTITY(MetadataAttributeValue, 0x40A78FB6u)   \
    ENTITY(MetadataClass, 0xEF743BDEu)            \
    ENTITY(MetadataInstance, 0x4578D500u)         \
    ENTITY(ConfigurationAttribute, 0x06DF757Eu)   \
    ENTITY(ConfigurationValue, 0xAB7EFFBAu)       \
    ENTITY(ConfigurationClass, 0x4172ED39u)       \
    ENTITY(ConfigurationInstance, 0x25158E11u)    \
    ENTITY(MetadataClassList, 0xF8E0186Au)        \
    ENTITY(MetadataInstanceList, 0x5041F543u)     \
    ENTITY(ConfigurationClassList, 0x33B54BE2u)   \
    ENTITY(ConfigurationInstanceList, 0xE6EEE493u)

// The entity types that are operation arguments (their bindings can view a message).
#define TOV_CC_ARGUMENT_ENTITIES(ENTITY) \
    ENTITY(MetadataClass)                \
    ENTITY(MetadataInstance)             \
    ENTITY(ConfigurationClass)           \
    ENTITY(ConfigurationInstance)

// ---- Service exceptions -----------------------------------------------------
// EXCEPTION(Name, outField): outField is the generated accessor of field 2 of the _Out records.
#define TOV_CC_EXCEPTIONS(EXCEPTION)                           \
    EXCEPTION(NotCreatedException, exnotcreatedexception)      \
    EXCEPTION(RetrieveFailedException, exretrievefailedexception) \
    EXCEPTION(UpdateFailedException, exupdatefailedexception)  \
    EXCEPTION(DeleteFailedException, exdeletefailedexception)

// ---- Operations -------------------------------------------------------------
// OPn(n, name, wireName, Result, Exception, ArgKind1, arg1, wireArg1, ...):
//   n: operation number = union field number = virtual slot among the 27;
//   name / wireName: the operation and its generated union accessor;
//   Result: Bool | UInt | an entity type; Exception: declared service exception or None;
//   ArgKind: String | UInt | an entity type; arg: the argument's name (quoted by the
//   null check); wireArg: the generated accessor of the _In field.
#define TOV_CC_OPERATIONS(OP0, OP1, OP2)                                                                  \
    OP0(1, heartbeat, heartbeat, Bool, None)                                                              \
    OP2(2, checkConfigurationValue, checkconfigurationvalue, Bool, RetrieveFailedException,               \
        String, attributeValue, attributevalue, String, metadataInstance, metadatainstance)               \
    OP1(3, addMetadataClass, addmetadataclass, Bool, NotCreatedException,                                 \
        MetadataClass, metadataClass, metadataclass)                                                      \
    OP1(4, addConfigurationClass, addconfigurationclass, Bool, NotCreatedException,                       \
        ConfigurationClass, configurationClass, configurationclass)                                       \
    OP1(5, addMetadataInstance, addmetadatainstance, UInt, NotCreatedException,                           \
        MetadataInstance, metadataInstance, metadatainstance)                                             \
    OP1(6, addConfigurationInstance, addconfigurationinstance, UInt, NotCreatedException,                 \
        ConfigurationInstance, configurationInstance, configurationinstance)                              \
    OP0(7, getMetadataClassList, getmetadataclasslist, MetadataClassList, RetrieveFailedException)        \
    OP1(8, getMetadataClass, getmetadataclass, MetadataClass, RetrieveFailedException,                    \
        String, metadataClassName, metadataclassname)                                                     \
    OP0(9, getConfigurationClassList, getconfigurationclasslist, ConfigurationClassList,                  \
        RetrieveFailedException)                                                                          \
    OP1(10, getConfigurationClass, getconfigurationclass, ConfigurationClass, RetrieveFailedException,    \
        String, configurationClassName, configurationclassname)                                           \
    OP1(11, getMetadataInstanceList, getmetadatainstancelist, MetadataInstanceList,                       \
        RetrieveFailedException, String, metadataInstanceTypeName, metadatainstancetypename)              \
    OP1(12, getMetadataInstance, getmetadatainstance, MetadataInstance, RetrieveFailedException,          \
        String, metadataInstanceName, metadatainstancename)                                               \
    OP2(13, getMetadataInstanceByVersion, getmetadatainstancebyversion, MetadataInstance,                 \
        RetrieveFailedException, String, metadataInstanceName, metadatainstancename, UInt, version,       \
        version)                                                                                          \
    OP1(14, increaseMetadataInstanceVersion, increasemetadatainstanceversion, UInt,                       \
        RetrieveFailedException, String, metadataInstanceName, metadatainstancename)                      \
    OP0(15, getConfigurationInstanceList, getconfigurationinstancelist, ConfigurationInstanceList,        \
        RetrieveFailedException)                                                                          \
    OP1(16, getConfigurationInstance, getconfigurationinstance, ConfigurationInstance,                    \
        RetrieveFailedException, String, configurationInstanceUri, configurationinstanceuri)              \
    OP1(17, getConfigurationInstanceVersion, getconfigurationinstanceversion, UInt,                       \
        RetrieveFailedException, String, configurationInstanceUri, configurationinstanceuri)              \
    OP1(18, increaseConfigurationInstanceVersion, increaseconfigurationinstanceversion, UInt,             \
        RetrieveFailedException, String, configurationInstanceUri, configurationinstanceuri)              \
    OP2(19, getConfigurationInstanceByVersion, getconfigurationinstancebyversion, ConfigurationInstance,  \
        RetrieveFailedException, String, configurationInstanceUri, configurationinstanceuri, UInt,        \
        version, version)                                                                                 \
    OP1(20, updateMetadataClass, updatemetadataclass, Bool, UpdateFailedException, MetadataClass,         \
        newClass, newclass)                                                                               \
    OP1(21, updateMetadataInstance, updatemetadatainstance, Bool, UpdateFailedException,                  \
        MetadataInstance, newInstance, newinstance)                                                       \
    OP1(22, updateConfigurationClass, updateconfigurationclass, Bool, UpdateFailedException,              \
        ConfigurationClass, newInstance, newinstance)                                                     \
    OP1(23, updateConfigurationInstance, updateconfigurationinstance, Bool, UpdateFailedException,        \
        ConfigurationInstance, newInstance, newinstance)                                                  \
    OP1(24, deleteMetadataClass, deletemetadataclass, Bool, DeleteFailedException, String,                \
        metadataClassName, metadataclassname)                                                             \
    OP2(25, deleteMetadataInstance, deletemetadatainstance, Bool, DeleteFailedException, String,          \
        metadataInstanceName, metadatainstancename, UInt, version, version)                               \
    OP1(26, deleteConfigurationClass, deleteconfigurationclass, Bool, DeleteFailedException, String,      \
        configurationClassName, configurationclassname)                                                   \
    OP2(27, deleteConfigurationInstance, deleteconfigurationinstance, Bool, DeleteFailedException,        \
        String, configurationInstanceUri, configurationinstanceuri, UInt, version, version)

// The interface's 32-bit type hash, sent with every request and checked by the server.
#define TOV_CC_INTERFACE_TYPE_HASH 0x718F721u
