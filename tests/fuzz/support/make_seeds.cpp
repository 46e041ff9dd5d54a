// Writes the seed corpora and dictionaries of the fuzz targets (checked in under
// tests/fuzz): valid messages of each wire path made with the test helpers, plus the
// tokens that the fuzzer would otherwise have to guess (topic-id frames, field tags,
// the interface's type hash, a trace context). Run by hand after a wire change:
//     fuzz_seeds <repository>/tests/fuzz
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "icdTypes/QesTelemetryManagement/support/TelemetrySamples.h"
#include "icdTypes/QesTelemetryManagement/wob/QesTelemetryManagementWobImpl.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "support/FuzzFrames.h"
#include "wob.pb.h"

namespace {

namespace fs = std::filesystem;
namespace control = qor::config::service::control;
namespace wire = ::generated::wob::qor::config::service::control;
namespace tmwire = ::generated::wob::qor::telemetry::management;
using TelemetryReply = tmwire::TelemetryServiceManagement_Reply;
using fuzzsupport::Message;
using qor::tov::wob::detail::createFrame0;

// A W3C traceparent: version 00, 32 hex digits of trace id, 16 of parent id, then the flags.
// Traced headers carry it and two dictionaries hold it as one token, since its fixed lengths and
// dashes make it hard to reach by mutation.
constexpr const char* kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// Replaces a file of the same name, so two seeds of one corpus must not share a name.
void write(const fs::path& file, const std::string& bytes) {
    // An ofstream does not make folders, so they must exist before it opens the file.
    fs::create_directories(file.parent_path());
    // Binary mode keeps a 0x0A inside a message from being translated on platforms that
    // distinguish text files.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Base-128 encoding of protocol buffers, lowest seven bits first. 300 gives 0xAC 0x02: the low
// bits are 0x2C, 2 remains after the shift, so the first byte gets the continuation bit. The loop
// tests at its end so that 0 still yields one byte.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        // The value is already shifted here, so this asks whether another byte follows.
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}
// A field's key on the wire: the number shifted left by three, with the wire type in the low bits.
// tag(5, 0) is the byte 0x28; tag(1000, 2) is 8002 and takes two bytes, 0xC2 0x3E.
std::string tag(int number, int wireType) { return varint(static_cast<std::uint64_t>(number) << 3 | wireType); }

// Makes a token fit between the quotes of a libFuzzer dictionary entry. Quote and backslash are
// written in hex like the unprintable bytes, so neither can end the entry or start an escape.
std::string escaped(const std::string& bytes) {
    std::string out;
    // Backslash, x, two digits and the terminating null.
    char buffer[5];
    // Unsigned matters: a signed 0x80 would reach snprintf as a negative int and print as
    // FFFFFF80.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        }
    }
    return out;
}
void writeDictionary(const fs::path& file, const std::vector<std::string>& tokens) {
    // Different messages reuse the same field numbers and wire types, so many tokens repeat. The
    // set drops the repeats while the vector keeps the order of first use.
    std::set<std::string> seen;
    std::string text = "# Made by fuzz_seeds (tests/fuzz/support/make_seeds.cpp).\n";
    for (const auto& token : tokens)
        if (seen.insert(token).second) text += "\"" + escaped(token) + "\"\n";
    write(file, text);
}

// The field tags of a message and of every message it holds.
void collectTags(const google::protobuf::Descriptor* descriptor, std::set<const google::protobuf::Descriptor*>& done,
                 std::vector<std::string>& tokens) {
    // Ends the recursion for message types that contain themselves. Callers pass the same set for
    // several roots, so a type reached from two of them is walked once.
    if (!done.insert(descriptor).second) return;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        // Wire type 5 is four bytes, 1 is eight bytes, 2 is length-prefixed and 0 is a varint,
        // which suits the integer, bool and enum types that take the default branch.
        int wireType = 0;
        switch (field->type()) {
            case google::protobuf::FieldDescriptor::TYPE_FIXED32:
            case google::protobuf::FieldDescriptor::TYPE_SFIXED32:
                wireType = 5;
                break;
            case google::protobuf::FieldDescriptor::TYPE_DOUBLE:
                wireType = 1;
                break;
            case google::protobuf::FieldDescriptor::TYPE_STRING:
            case google::protobuf::FieldDescriptor::TYPE_MESSAGE:
                wireType = 2;
                break;
            default:
                wireType = 0;
                break;
        }
        tokens.push_back(tag(field->number(), wireType));
        // message_type() is null for fields that are not messages.
        if (field->message_type()) collectTags(field->message_type(), done, tokens);
    }
}

std::string frame0Of(const std::string& serviceName) {
    // The service name first becomes a topic name; the hash of that topic is what frame 0 carries.
    // Client topics are hashed directly instead.
    return createFrame0(qor::tov::util::topicNameHash(qor::tov::wob::UriHelper::serviceTopicName(serviceName)));
}

template <class T>
typename samples::BindingOf<T>::type sample(int seed) {
    // Returned by value, so a caller can change single fields before copying m_message into a
    // request, as the update seed does with the name.
    typename samples::BindingOf<T>::type entity;
    samples::fill<T>(entity, seed);
    return entity;
}

// The type hash and trace context are set only on demand, so that seeds can also show headers
// where these fields are absent. The hash defaults to configuration control's; telemetry requests
// must pass their own.
std::string header(std::uint32_t seq, bool typeHash, bool traced,
                   std::uint32_t interfaceHash = TOV_CC_INTERFACE_TYPE_HASH) {
    qor::tov::wob::rr::WobHeader h;
    h.set_sampleseq(seq);
    if (typeHash) h.set_typehash(interfaceHash);
    if (traced) h.set_tracecontext(kTraceparent);
    return h.SerializeAsString();
}

template <class Request = wire::ConfigurationServiceControl_Request, class Fill>
std::string request(Fill fill) {
    Request r;
    // Touching the header marks it as present though nothing in it is set.
    r.mutable_header();
    // The callback chooses the operation by touching its member in the data message. A callback
    // that does nothing leaves data present but without an operation.
    fill(*r.mutable_data());
    return r.SerializeAsString();
}

// Gives every required field of `message` a value, at any depth: texts start with
// `lead` (the first byte picks the fuzz services' outcome).
void fillRequired(google::protobuf::Message& message, char lead) {
    using google::protobuf::FieldDescriptor;
    // Works by reflection, so new operations and fields need no change here as long as their types
    // have a case below.
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Optional fields stay unset. Repeated fields are never required, so the singular setters
        // below are not called on them.
        if (!field->is_required()) continue;
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_STRING:
                // With lead 'A', a field called name gets the text Aname.
                reflection->SetString(&message, field, lead + field->name());
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                reflection->SetUInt32(&message, field, 3);
                break;
            case FieldDescriptor::CPPTYPE_INT32:
                // A negative number in a plain int32 field takes the full ten bytes as a varint,
                // the longest form.
                reflection->SetInt32(&message, field, -3);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
                // The first enumerator declared, whatever its number; an enum has at least one.
                reflection->SetEnum(&message, field, field->enum_type()->value(0));
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // MutableMessage creates the nested message, so a required field counts as present
                // even if it has no required fields itself.
                fillRequired(*reflection->MutableMessage(&message, field), lead);
                break;
            default:
                break;
        }
    }
}

// The member of union message `holder` (Call or Return) that is operation n.
google::protobuf::Message& member(google::protobuf::Message& holder, int n) {
    // Field numbers equal operation numbers in these messages, and n must be one of them: an
    // unknown number gives a null descriptor. The call also creates the member, which by itself
    // selects the operation.
    return *holder.GetReflection()->MutableMessage(&holder, holder.GetDescriptor()->FindFieldByNumber(n));
}

// Names whose first byte picks the fuzz services' outcome ('@' + outcome number).
std::string outcome(int n) { return std::string(1, static_cast<char>('@' + n)) + "name"; }

// Writes the corpus first, then the dictionary. A message here is a list of frames: service topic,
// header, and the serialized request.
void serverRequest(const fs::path& root) {
    const fs::path corpus = root / "corpus" / "server_request";
    const std::string sync = frame0Of("sync");
    const std::string async = frame0Of("async");
    auto seed = [&](const char* name, const std::vector<Message>& messages) {
        write(corpus / name, fuzzsupport::joinMessages(messages));
    };
    // An operation without arguments is chosen just by touching its member.
    seed("heartbeat-sync", {{sync, header(1, true, false), request([](auto& c) { c.mutable_heartbeat(); })}});
    // outcome(1) is '@' + 1 followed by the suffix, so the name sent is Aname.
    seed("get-metadata-class-traced-async", {{async, header(2, true, true), request([](auto& c) {
                                                  c.mutable_getmetadataclass()->set_metadataclassname(outcome(1));
                                              })}});
    seed("add-metadata-class-sync", {{sync, header(3, false, false), request([](auto& c) {
                                          c.mutable_addmetadataclass()->mutable_metadataclass()->CopyFrom(
                                              *sample<control::MetadataClass>(3).m_message);
                                      })}});
    seed("update-configuration-instance-async",
         {{async, header(4, true, false), request([](auto& c) {
               auto entity = sample<control::ConfigurationInstance>(4);
               // Must come before CopyFrom, which copies the message as it is at that moment. The
               // name becomes Fname.
               entity.setName(outcome(6));
               c.mutable_updateconfigurationinstance()->mutable_newinstance()->CopyFrom(*entity.m_message);
           })}});
    seed("delete-metadata-instance-async", {{async, header(5, true, false), request([](auto& c) {
                                                 auto* in = c.mutable_deletemetadatainstance();
                                                 in->set_metadatainstancename(outcome(7));
                                                 // The largest uint32, which takes five bytes as a
                                                 // varint.
                                                 in->set_version(4294967295u);
                                             })}});
    // Three defects in one seed: no request frame, a request that names no operation, and a topic
    // of another service. The body x is 0x78, a varint key with no value after it, so it does not
    // parse either.
    seed("refused-and-short", {{sync, header(6, true, false)},
                               {async, header(7, false, false), request([](auto&) {})},
                               {frame0Of("elsewhere"), header(8, true, false), "x"}});
    // Built field by field to carry a fixed hash in place of the interface's constant.
    qor::tov::wob::rr::WobHeader foreign;
    foreign.set_sampleseq(9);
    foreign.set_typehash(0x60B3194Cu);
    // Every operation once, with complete arguments, four requests to a seed.
    for (int first = 1; first <= 27; first += 4) {
        std::vector<Message> messages;
        // The second bound cuts the last group short: operations-25 holds 25, 26 and 27.
        for (int n = first; n < first + 4 && n <= 27; ++n) {
            // The lead byte runs through '@' to 'G' as n % 8 goes from 0 to 7, so operation 8
            // sends '@' and operation 9 sends 'A'.
            const std::string bytes =
                request([n](auto& c) { fillRequired(member(c, n), static_cast<char>('@' + n % 8)); });
            // Odd operations go to the sync service and even ones to the async service.
            messages.push_back({n % 2 ? sync : async, header(static_cast<std::uint32_t>(n), true, false), bytes});
        }
        // The temporary string lives until the call has returned, so its c_str() stays valid.
        seed(("operations-" + std::to_string(first)).c_str(), messages);
    }
    seed("foreign-type-hash",
         {{sync, foreign.SerializeAsString(), request([](auto& c) { c.mutable_getconfigurationinstancelist(); })}});

    // The type hash is one token with its key, so a single insertion gives a complete matching
    // field. The token 0x08 0x00 needs its length spelled out because of the null byte; 0x08 0x80
    // is a varint cut off after its continuation bit.
    std::vector<std::string> tokens = {sync,
                                       async,
                                       frame0Of("elsewhere"),
                                       kTraceparent,
                                       tag(5, 0) + varint(TOV_CC_INTERFACE_TYPE_HASH),
                                       std::string("\x08\x00", 2),
                                       "\x08\x80"};
    std::set<const google::protobuf::Descriptor*> done;
    collectTags(qor::tov::wob::rr::WobHeader::descriptor(), done, tokens);
    collectTags(wire::ConfigurationServiceControl_Request::descriptor(), done, tokens);
    writeDictionary(root / "dict" / "server_request.dict", tokens);
}

// The data type is derived from Reply, so one helper serves both interfaces. The fill parameter is
// a std::function so that {} can be passed for none, which a deduced callable type would not
// accept.
template <class Reply = wire::ConfigurationServiceControl_Reply>
std::string reply(int code, const char* message,
                  const std::function<void(std::remove_pointer_t<decltype(Reply().mutable_data())>&)>& fill) {
    Reply r;
    r.mutable_header()->set_code(static_cast<qor::tov::wob::rr::CompletionCode>(code));
    // A null text leaves the field absent, which differs on the wire from an empty text.
    if (message) r.mutable_header()->set_message(message);
    // Without a callback the data message is absent; with one that does nothing it is present and
    // empty. Seeds use both forms.
    if (fill) fill(*r.mutable_data());
    return r.SerializeAsString();
}

void clientReply(const fs::path& root) {
    const fs::path corpus = root / "corpus" / "client_reply";
    // Replies go to the client's own topic, whose name is hashed as it stands, without
    // serviceTopicName.
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/config"));
    // The first four bytes choose the operations of calls 0 to 3 (operation byte + 1).
    auto seed = [&](const char* name, std::vector<int> operations, const std::vector<Message>& messages) {
        std::string bytes;
        // Exactly four operations must be passed, or the messages would start at the wrong offset.
        // Operation 1 is stored as byte 0 and operation 27 as byte 26.
        for (int operation : operations) bytes.push_back(static_cast<char>(operation - 1));
        write(corpus / name, bytes + fuzzsupport::joinMessages(messages));
    };
    std::string otherVersion = topic;
    // Only the eighth byte differs from the normal topic frame, so the frame keeps its length.
    otherVersion[7] = '\x02';
    // Four calls of the same operation but one reply, for sequence 0; the other three get no
    // answer.
    seed("heartbeat", {1, 1, 1, 1}, {{topic, header(0, false, false), reply(0, nullptr, [](auto& d) {
                                          d.mutable_heartbeat()->set_retval(true);
                                      })}});
    // The list and the headers run in step: the reply with sequence 0 answers the first operation
    // listed, sequence 3 the fourth. Changing one order without the other pairs results with the
    // wrong calls.
    seed("results", {8, 7, 3, 16},
         {{topic, header(0, false, false),
           reply(0, nullptr,
                 [](auto& d) {
                     d.mutable_getmetadataclass()->mutable_retval()->CopyFrom(
                         *sample<control::MetadataClass>(8).m_message);
                 })},
          {topic, header(1, false, false),
           reply(0, nullptr,
                 [](auto& d) {
                     d.mutable_getmetadataclasslist()->mutable_retval()->CopyFrom(
                         *sample<control::MetadataClassList>(7).m_message);
                 })},
          {topic, header(2, false, false),
           reply(0, nullptr,
                 [](auto& d) {
                     d.mutable_addmetadataclass()->mutable_exnotcreatedexception()->set_description("exists");
                 })},
          {topic, header(3, false, false), reply(0, nullptr, [](auto& d) {
               d.mutable_getconfigurationinstance()->mutable_retval()->CopyFrom(
                   *sample<control::ConfigurationInstance>(16).m_message);
           })}});
    // An ErrorReply has a type of its own, unlike the interface's reply, and is used here with
    // just code and text.
    qor::tov::wob::rr::ErrorReply bare;
    bare.mutable_header()->set_code(qor::tov::wob::rr::UNKNOWN_REQUEST);
    bare.mutable_header()->set_message("Unknown service");
    // Three failures without data, then a reply with code 0 that holds a heartbeat result although
    // the fourth call asked for operation 27.
    seed("codes", {10, 5, 13, 27},
         {{topic, header(0, false, false), reply(7, "::qor::tov::TovException", {})},
          {topic, header(1, false, false), bare.SerializeAsString()},
          {topic, header(2, false, false), reply(8, "Server did not return data entity value", {})},
          {topic, header(3, false, false),
           reply(0, nullptr, [](auto& d) { d.mutable_heartbeat()->set_retval(true); })}});
    seed("other-version", {25, 19, 1, 1}, {{otherVersion, header(0, false, false), reply(0, nullptr, {})}});
    // Every operation's result or declared exception, four calls to a seed.
    for (int first = 1; first <= 27; first += 4) {
        std::vector<int> operations;
        std::vector<Message> messages;
        for (int n = first; n < first + 4; ++n) {
            // The last group starts at 25 and would reach 28, so operation 1 fills the fourth
            // place and the leading four bytes stay complete.
            const int operation = n <= 27 ? n : 1;
            operations.push_back(operation);
            // Sequence numbers restart at 0 in each file, matching calls 0 to 3 of that input.
            const auto id = static_cast<std::uint32_t>(n - first);
            messages.push_back({topic, header(id, false, false), reply(0, nullptr, [operation](auto& d) {
                                    auto& out = member(d, operation);
                                    // Every third operation answers with field 2, the others with
                                    // field 1: operation 3 takes field 2, operation 4 field 1.
                                    const auto* field = out.GetDescriptor()->FindFieldByNumber(operation % 3 ? 1 : 2);
                                    // Falls back to field 1 for a return message without field 2,
                                    // so field 1 has to exist there.
                                    if (field == nullptr) field = out.GetDescriptor()->FindFieldByNumber(1);
                                    const auto* reflection = out.GetReflection();
                                    // Anything but bool and uint32 is taken to be a message; a
                                    // return field of another scalar type needs its own case, as
                                    // MutableMessage works on messages only.
                                    switch (field->cpp_type()) {
                                        case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
                                            reflection->SetBool(&out, field, true);
                                            break;
                                        case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
                                            reflection->SetUInt32(&out, field, 4294967295u);
                                            break;
                                        default:
                                            fillRequired(*reflection->MutableMessage(&out, field), 'r');
                                            break;
                                    }
                                })});
        }
        seed(("operations-" + std::to_string(first)).c_str(), operations, messages);
    }
    // A topic frame cut one byte before the one changed above, a topic alone, and a header without
    // its reply.
    seed("short-frames", {14, 17, 1, 1}, {{topic.substr(0, 7)}, {topic}, {topic, header(1, false, false)}});

    std::vector<std::string> tokens = {topic, otherVersion, std::string("\x08\x00", 2), "\x08\x80"};
    // Complete fields, not bare keys: id 3 gives 0x20 0x03, so one insertion can swap the number
    // of one call for another's.
    for (int id = 0; id < 4; ++id) tokens.push_back(tag(4, 0) + varint(static_cast<std::uint64_t>(id)));
    // Likewise for completion codes: code 7 gives 0x10 0x07.
    for (int code : {0, 4, 6, 7, 8, 9}) tokens.push_back(tag(2, 0) + varint(static_cast<std::uint64_t>(code)));
    std::set<const google::protobuf::Descriptor*> done;
    collectTags(wire::ConfigurationServiceControl_Reply::descriptor(), done, tokens);
    writeDictionary(root / "dict" / "client_reply.dict", tokens);
}

// ---- telemetry management ----

std::string telemetryHeader(std::uint32_t seq, bool traced = false) {
    // Replaces the default hash, which belongs to the other interface.
    return header(seq, true, traced, TOV_TM_INTERFACE_TYPE_HASH);
}
std::string refresh(const std::vector<std::string>& ids) {
    return request<tmwire::TelemetryServiceManagement_Request>([&](auto& c) {
        for (const auto& id : ids) c.mutable_refreshconfigurations()->add_datacaptureids(id);
        // Selects the operation even if ids is empty and the loop never touches it.
        c.mutable_refreshconfigurations();
    });
}
std::string refreshAll() {
    return request<tmwire::TelemetryServiceManagement_Request>([](auto& c) { c.mutable_refreshallconfigurations(); });
}

void telemetryRequest(const fs::path& root) {
    const fs::path corpus = root / "corpus" / "telemetry_request";
    const std::string sync = frame0Of("sync");
    const std::string async = frame0Of("async");
    auto seed = [&](const char* name, const std::vector<Message>& messages) {
        write(corpus / name, fuzzsupport::joinMessages(messages));
    };
    // One id twice and an empty one between, to reach the handling of duplicates and blanks.
    seed("refresh-async", {{async, telemetryHeader(1), refresh({"capture-1", "", "capture-1"})}});
    seed("refresh-all-sync-traced", {{sync, telemetryHeader(2, true), refreshAll()}});
    // Every outcome of both services, four requests to a seed.
    for (int first = 0; first < 8; first += 4) {
        // Iterating over addresses lets the file name be chosen by comparing pointers. With two
        // groups of four outcomes this makes four files, each covering '@' to 'C' or 'D' to 'G';
        // odd outcomes are traced.
        for (const auto* service : {&sync, &async}) {
            std::vector<Message> messages;
            for (int n = first; n < first + 4; ++n)
                messages.push_back(
                    {*service, telemetryHeader(static_cast<std::uint32_t>(n), n % 2), refresh({outcome(n)})});
            seed(((service == &sync ? "outcomes-sync-" : "outcomes-async-") + std::to_string(first)).c_str(), messages);
        }
    }
    // As for configuration control: no request frame, no operation chosen (here also no type
    // hash), and another service's topic.
    seed("refused-and-short",
         {{sync, telemetryHeader(6)},
          {async, header(7, false, false), request<tmwire::TelemetryServiceManagement_Request>([](auto&) {})},
          {frame0Of("elsewhere"), telemetryHeader(8), "x"}});
    // The plain header() supplies configuration control's hash, which makes it foreign to this
    // interface.
    seed("foreign-type-hash", {{async, header(9, true, false), refreshAll()}});

    std::vector<std::string> tokens = {sync, async, frame0Of("elsewhere"), kTraceparent,
                                       tag(5, 0) + varint(TOV_TM_INTERFACE_TYPE_HASH)};
    // The header type is walked along with the request, since both arrive as separate frames that
    // the fuzzer mutates.
    std::set<const google::protobuf::Descriptor*> done;
    collectTags(qor::tov::wob::rr::WobHeader::descriptor(), done, tokens);
    collectTags(tmwire::TelemetryServiceManagement_Request::descriptor(), done, tokens);
    writeDictionary(root / "dict" / "telemetry_request.dict", tokens);
}

// The declared exception's record with every attribute set.
void declaredRecord(::generated::wob::qor::error::icd::QesSerializableException& record) {
    // The temporary wrapper lives to the end of the statement, so its record is still valid while
    // it is assigned.
    record = ::qor::error::icd::wob::QesSerializableExceptionImpl(
                 ::qor::error::icd::QesSerializableException(telemetrytest::sampleAttributes()))
                 .record();
}

// Same input layout as client_reply, with just two operations to choose from.
void telemetryReplies(const fs::path& root) {
    const fs::path corpus = root / "corpus" / "telemetry_reply";
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/telemetry"));
    // The first four bytes choose the operations of calls 0 to 3 (operation byte + 1).
    auto seed = [&](const char* name, std::vector<int> operations, const std::vector<Message>& messages) {
        std::string bytes;
        for (int operation : operations) bytes.push_back(static_cast<char>(operation - 1));
        write(corpus / name, bytes + fuzzsupport::joinMessages(messages));
    };
    // Touching the member without filling it stands for a call that completed with nothing to
    // return. The inner lambda captures by value because it outlives the parameters of the outer
    // one.
    auto own = [](int operation, bool declared) {
        return [operation, declared](tmwire::TelemetryServiceManagement_Return& d) {
            if (operation == 1) {
                auto* out = d.mutable_refreshconfigurations();
                if (declared) declaredRecord(*out->mutable_exqesserializableexception());
            } else {
                auto* out = d.mutable_refreshallconfigurations();
                if (declared) declaredRecord(*out->mutable_exqesserializableexception());
            }
        };
    };
    // Four ways to say completed: each operation's empty result, no data message at all, and a
    // data message without a member.
    seed("completed", {1, 2, 1, 2},
         {{topic, header(0, false, false), reply<TelemetryReply>(0, nullptr, own(1, false))},
          {topic, header(1, false, false), reply<TelemetryReply>(0, nullptr, own(2, false))},
          {topic, header(2, false, false), reply<TelemetryReply>(0, nullptr, {})},
          {topic, header(3, false, false), reply<TelemetryReply>(0, nullptr, [](auto&) {})}});
    // The first two are regular. The third call asked for operation 2 but gets operation 1's
    // exception, and the fourth combines a failure code with a declared exception.
    seed("declared", {1, 2, 2, 1},
         {{topic, header(0, false, false), reply<TelemetryReply>(0, nullptr, own(1, true))},
          {topic, header(1, false, false), reply<TelemetryReply>(0, nullptr, own(2, true))},
          {topic, header(2, false, false), reply<TelemetryReply>(0, nullptr, own(1, true))},
          {topic, header(3, false, false), reply<TelemetryReply>(7, "boom", own(1, true))}});
    qor::tov::wob::rr::ErrorReply bare;
    bare.mutable_header()->set_code(qor::tov::wob::rr::UNKNOWN_REQUEST);
    bare.mutable_header()->set_message("Unknown service");
    // Failures with a text, the bare error form, and a code without any text.
    seed("codes", {1, 2, 1, 2},
         {{topic, header(0, false, false), reply<TelemetryReply>(4, "Invalid Request: Request parsing failed", {})},
          {topic, header(1, false, false), bare.SerializeAsString()},
          {topic, header(2, false, false), reply<TelemetryReply>(9, "type hash mismatch", {})},
          {topic, header(3, false, false), reply<TelemetryReply>(6, nullptr, {})}});
    seed("short-frames", {1, 2, 1, 1}, {{topic.substr(0, 7)}, {topic}, {topic, header(1, false, false)}});

    std::vector<std::string> tokens = {topic, std::string("\x08\x00", 2), "\x08\x80"};
    for (int id = 0; id < 4; ++id) tokens.push_back(tag(4, 0) + varint(static_cast<std::uint64_t>(id)));
    for (int code : {0, 4, 6, 7, 8, 9}) tokens.push_back(tag(2, 0) + varint(static_cast<std::uint64_t>(code)));
    std::set<const google::protobuf::Descriptor*> done;
    collectTags(tmwire::TelemetryServiceManagement_Reply::descriptor(), done, tokens);
    writeDictionary(root / "dict" / "telemetry_reply.dict", tokens);
}

// These inputs are bare entity bytes, with no frames or leading selector.
void entityDecode(const fs::path& root) {
    std::vector<std::string> tokens;
    std::set<const google::protobuf::Descriptor*> done;
    int seed = 0;
// Expanded once per row of the entity table, so a new entity gets its seed and tags without a
// change here. The braces give each expansion its own bytes; the counter gives each entity a
// different sample number, starting at 1.
#define FUZZ_ENTITY_SEED(Name, TypeHash)                                            \
    {                                                                               \
        std::string bytes;                                                          \
        sample<control::Name>(++seed).toByteArray(bytes);                           \
        write(root / "corpus" / "entity_decode" / #Name, bytes);                    \
        collectTags(control::wob::Name##Impl::Message::descriptor(), done, tokens); \
    }
    TOV_CC_ENTITIES(FUZZ_ENTITY_SEED)
#undef FUZZ_ENTITY_SEED
    writeDictionary(root / "dict" / "entity_decode.dict", tokens);
}

// ---- subscribers' sample readers ----

// The first input byte of subscriber_sample: the type's row in the entity table.
template <class T>
char entityRow() {
    // The row advances for every entry while found keeps the index of the match. A type not in the
    // table leaves -1. Reordering the table changes these bytes, so the corpus must then be
    // written anew.
    int row = 0, found = -1;
#define FUZZ_ENTITY_ROW(Name, TypeHash)                \
    if (std::is_same_v<T, control::Name>) found = row; \
    ++row;
    TOV_CC_ENTITIES(FUZZ_ENTITY_ROW)
#undef FUZZ_ENTITY_ROW
    return static_cast<char>(found);
}

std::string sampleHeader(std::uint32_t typeHash, double sourceTimestamp = 1700000000.5) {
    qor::tov::wob::rr::WobHeader h;
    // Takes the hash from the caller, since here it identifies an entity type and not a service
    // interface.
    h.set_typehash(typeHash);
    h.set_sourcetimestamp(sourceTimestamp);
    h.set_sampleseq(1);
    return h.SerializeAsString();
}

// The same encoding as the entity_decode seeds, used here as the third frame.
template <class T>
std::string encodedSample(int seed) {
    std::string bytes;
    sample<T>(seed).toByteArray(bytes);
    return bytes;
}

// A field that no schema knows, `size` bytes long: protocol buffers keep it unread.
std::string unknownField(std::size_t size) { return tag(1000, 2) + varint(size) + std::string(size, 'u'); }

void subscriberSample(const fs::path& root) {
    const fs::path corpus = root / "corpus" / "subscriber_sample";
    const std::string topic = createFrame0(qor::tov::util::topicNameHash("/fuzz/subscriber-samples"));
    // Byte 0: the entity type's row; byte 1: 1 when the type-hash check is off.
    auto seed = [&](const std::string& name, char row, bool checkOff, const std::vector<Message>& messages) {
        // Braces make a string of these two characters; parentheses would be read as a count and a
        // fill character.
        write(corpus / name, std::string{row, static_cast<char>(checkOff)} + fuzzsupport::joinMessages(messages));
    };
    int n = 0;
// Two messages per type: one with the default source timestamp and one with 0. Adding 100 to the
// sample number keeps the two payloads' seeds apart.
#define FUZZ_SAMPLE_SEED(Name, TypeHash)                                    \
    ++n;                                                                    \
    seed("valid-" #Name, entityRow<control::Name>(), false,                 \
         {{topic, sampleHeader(TypeHash), encodedSample<control::Name>(n)}, \
          {topic, sampleHeader(TypeHash, 0), encodedSample<control::Name>(n + 100)}});
    TOV_CC_ENTITIES(FUZZ_SAMPLE_SEED)
#undef FUZZ_SAMPLE_SEED

    using Value = control::ConfigurationValue;
    const char value = entityRow<Value>();
    const std::string good = encodedSample<Value>(1);
    const std::string hash = sampleHeader(Value::typeHash);
    const std::string otherHash = sampleHeader(control::MetadataClass::typeHash);
    // Each message departs from the good form of topic, header and payload in one respect: other
    // topic, frames left out, header broken or empty, another type's hash, payload broken, or a
    // fourth frame added. In 0x0A 0xFF the length after the key is cut off.
    seed("refused", value, false,
         {{createFrame0(qor::tov::util::topicNameHash("/elsewhere")), hash, good},
          {topic},
          {topic, hash},
          {topic, "\x0a\xff\xff", good},
          {topic, "", good},
          {topic, otherHash, good},
          {topic, hash, "\x0a\xff"},
          {topic, hash, good, "fourth"}});
    // With the check off, the hash no longer has to fit, so a wrong hash and an empty header meet
    // good payloads, and another entity's bytes and an empty payload meet the decoder.
    seed("check-off", value, true,
         {{topic, otherHash, good},
          {topic, "", encodedSample<Value>(2)},
          {topic, hash, encodedSample<control::MetadataClass>(3)},
          {topic, hash, ""}});
    // Zero bytes are a valid message with no fields, hence an empty list. The filled list stands
    // between two empty ones, so elements carried over from one sample to the next would show.
    seed("empty-lists", entityRow<control::MetadataClassList>(), false,
         {{topic, sampleHeader(control::MetadataClassList::typeHash), ""},
          {topic, sampleHeader(control::MetadataClassList::typeHash), encodedSample<control::MetadataClassList>(4)},
          {topic, sampleHeader(control::MetadataClassList::typeHash), ""}});
    // Each frame in turn is made large. Appending a field to a serialized message keeps it
    // parseable: 20000 adds the two key bytes, the length 0xA0 0x9C 0x01 and the filler, 20005
    // bytes in all.
    seed("oversized", value, false,
         {{topic + std::string(20000, 't'), hash, good},
          {topic, hash + unknownField(20000), good},
          {topic, hash, good + unknownField(30000)}});
    // Six frames in one message, as if two samples had run together, followed by a regular one.
    seed("more-frames", value, false, {{topic, hash, good, topic, hash, encodedSample<Value>(5)}, {topic, hash, good}});

    // Includes the first four bytes of the topic frame alone, and the key of the unknown field
    // that the oversized seeds use.
    std::vector<std::string> tokens = {topic, topic.substr(0, 4), std::string("\x08\x00", 2), tag(1000, 2)};
    tokens.push_back(tag(2, 1));  // sourceTimestamp
    tokens.push_back(tag(5, 0));  // typeHash
// A whole type-hash field for each entity, so that one insertion can turn a header into that of
// another type.
#define FUZZ_SAMPLE_HASH(Name, TypeHash) tokens.push_back(tag(5, 0) + varint(TypeHash));
    TOV_CC_ENTITIES(FUZZ_SAMPLE_HASH)
#undef FUZZ_SAMPLE_HASH
    std::set<const google::protobuf::Descriptor*> done;
    collectTags(qor::tov::wob::rr::WobHeader::descriptor(), done, tokens);
#define FUZZ_SAMPLE_TAGS(Name, TypeHash) collectTags(control::wob::Name##Impl::Message::descriptor(), done, tokens);
    TOV_CC_ENTITIES(FUZZ_SAMPLE_TAGS)
#undef FUZZ_SAMPLE_TAGS
    writeDictionary(root / "dict" / "subscriber_sample.dict", tokens);
}

// The input is the URI text itself. The ports cover 0, 1, the highest valid 65535, and 99999,
// which would become 34463 if it were cut to 16 bits.
void wobUri(const fs::path& root) {
    const std::vector<std::pair<const char*, const char*>> seeds = {
        {"client", "wob://127.0.0.1:5555/config"},
        {"ipv6", "wob://[::1]:1/a"},
        {"upper-scheme-name", "WOB://host.example:65535/topic/sub"},
        {"port-zero", "wob://127.0.0.1:0/x"},
        {"no-path", "wob://h:5555"},
        {"other-scheme", "tcp://127.0.0.1:5555/x"},
        {"user-info", "wob://user@h:1/x?q#f"},
        {"port-wraps", "wob://h:99999/x%20y"},
    };
    for (const auto& [name, uri] : seeds) write(root / "corpus" / "wob_uri" / name, uri);
    // Delimiters, escapes and host forms, plus port texts at the edges: 65536 is one too many, and
    // 00080 has leading zeros.
    writeDictionary(
        root / "dict" / "wob_uri.dict",
        {"wob://", "WOB://", "tcp://",    "://",   ":",      "/",         "[", "]", "@", "?",     "#",     "%",
         "%2F",    "%00",    "127.0.0.1", "[::1]", "[v1.x]", "localhost", "*", "0", "1", "65535", "65536", "00080"});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository>/tests/fuzz\n", argv[0]);
        return 2;
    }
    // Corpora and dictionaries go below this folder, so a wrong path makes the loop below delete
    // the corpus folders there.
    const fs::path root(argv[1]);
    // Clearing the folders first removes seeds that were renamed or dropped, but also files added
    // to them by hand. The names must match the corpus folders used by the functions below.
    // Dictionaries are not cleared, just overwritten.
    for (const char* target : {"server_request", "client_reply", "entity_decode", "wob_uri", "telemetry_request",
                               "telemetry_reply", "subscriber_sample"})
        fs::remove_all(root / "corpus" / target);
    // The order of these calls is free: each writes its own corpus folder and dictionary and
    // shares no state with the others.
    serverRequest(root);
    clientReply(root);
    entityDecode(root);
    wobUri(root);
    telemetryRequest(root);
    telemetryReplies(root);
    subscriberSample(root);
    std::printf("seeds and dictionaries written under %s\n", root.c_str());
    return 0;
}
