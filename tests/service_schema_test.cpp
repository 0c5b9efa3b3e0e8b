// The wire schema: the descriptor of eci.proto, field by field, and the
// encodings that clients rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "eci.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Checks the descriptor built into the generated code against tables written out by hand, then
// serializes a few messages and compares the raw bytes. The descriptor tests start from this
// function, which reaches the file through Empty, though another message of the same file would do
// as well. The descriptor belongs to the protobuf library and must not be freed. The field table
// and the field counts work as a pair: one checks the listed fields, the other notices a field
// nobody listed.
const google::protobuf::FileDescriptor* file() { return eci::Empty::descriptor()->file(); }

TEST(Schema, FileLevel) {
    EXPECT_EQ(file()->name(), "eci.proto");
    EXPECT_EQ(file()->package(), "eci");
    EXPECT_EQ(file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file()->dependency_count(), 0);
    // This counts top-level enums only. Reason is nested in Cut, so zero is right even though the
    // schema has an enum.
    EXPECT_EQ(file()->enum_type_count(), 0);
    EXPECT_EQ(file()->extension_count(), 0);
    EXPECT_EQ(file()->service_count(), 1);
}

// Only top-level messages are listed here, so the DataEntry nested in VParams is absent. Comparing
// whole lists catches a message that was added, dropped, renamed or moved.
TEST(Schema, MessagesInDeclarationOrder) {
    const std::vector<std::string> expected = {"Empty",
                                               "InitRequest",
                                               "InitReply",
                                               "TtsRequest",
                                               "AddText",
                                               "InsertIndex",
                                               "Synthesize",
                                               "Terminate",
                                               "ReportCuts",
                                               "TtsEvent",
                                               "Audio",
                                               "Index",
                                               "Stopped",
                                               "Cut",
                                               "VParams",
                                               "SetParamRequest",
                                               "SetVParamRequest",
                                               "GetVParamRequest",
                                               "GetVParamReply",
                                               "CopyVoiceRequest"};
    std::vector<std::string> names;
    for (int i = 0; i < file()->message_type_count(); ++i)
        names.push_back(file()->message_type(i)->name());
    EXPECT_EQ(names, expected);
}

// One expected field. The type name is written in full with its package, as in eci.AddText. An
// enum field leaves it empty, because only message types are compared.
struct FieldCase {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    const char* type_name;  // message type of a message field, else ""
    const char* oneof;      // oneof name, else ""
};

class SchemaField : public ::testing::TestWithParam<FieldCase> {};

// Looks the field up by name and compares its number, type, label, presence, oneof and position.
// The lookups return null for an unknown name, so they are asserted before the pointers are used.
TEST_P(SchemaField, MatchesTheTable) {
    const FieldCase& c = GetParam();
    const Descriptor* message = file()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr) << c.message;
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    // A map field counts as repeated, and data is the one such field in the table. A singular
    // proto3 field reports LABEL_OPTIONAL even without the optional keyword.
    EXPECT_EQ(field->label(), std::string(c.field) == "data" ? FieldDescriptor::LABEL_REPEATED
                                                             : FieldDescriptor::LABEL_OPTIONAL);
    // Message fields track presence, plain proto3 scalars don't. A scalar marked optional or moved
    // into a oneof would gain presence and fail here.
    EXPECT_FALSE(field->has_presence() && field->type() != FieldDescriptor::TYPE_MESSAGE)
        << "scalar fields have no presence";
    // message_type() is null for a field that isn't a message, so it is followed only when the row
    // names a type.
    if (*c.type_name != '\0') {
        EXPECT_EQ(field->message_type()->full_name(), c.type_name);
    }
    const auto* oneof = field->containing_oneof();
    EXPECT_EQ(oneof != nullptr ? oneof->name() : "", c.oneof);
    // index() is the position in the declaration, and the lambda counts the fields with a smaller
    // number. For sample_rate, number 3 in InitReply, ok and message come before it, so both sides
    // give 2.
    EXPECT_EQ(field->index(), [&] {
        // Fields are declared in number order in every message of the file.
        int index = 0;
        for (int i = 0; i < message->field_count(); ++i) {
            if (message->field(i)->number() < c.number) ++index;
        }
        return index;
    }());
}

// Short names for the table below and for the map entry test. UINT32 and INT32 are both varints on
// the wire, but they read the same large or negative value differently, so the exact type matters.
constexpr auto STRING = FieldDescriptor::TYPE_STRING;
constexpr auto UINT32 = FieldDescriptor::TYPE_UINT32;
constexpr auto INT32 = FieldDescriptor::TYPE_INT32;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;
constexpr auto BYTES = FieldDescriptor::TYPE_BYTES;
constexpr auto MESSAGE = FieldDescriptor::TYPE_MESSAGE;
constexpr auto ENUM = FieldDescriptor::TYPE_ENUM;

// Test names join message and field, as in InitRequest_eci_path, and must stay unique, so a field
// can have only one row. A new field needs a row here and a higher number in the count test.
INSTANTIATE_TEST_SUITE_P(
    Table, SchemaField,
    ::testing::Values(FieldCase{"InitRequest", "eci_path", 1, STRING, "", ""},
                      FieldCase{"InitRequest", "voice_lang_id", 2, UINT32, "", ""},
                      FieldCase{"InitReply", "ok", 1, BOOL, "", ""},
                      FieldCase{"InitReply", "message", 2, STRING, "", ""},
                      FieldCase{"InitReply", "sample_rate", 3, UINT32, "", ""},
                      FieldCase{"InitReply", "channels", 4, UINT32, "", ""},
                      FieldCase{"InitReply", "sample_bits", 5, UINT32, "", ""},
                      FieldCase{"TtsRequest", "add_text", 1, MESSAGE, "eci.AddText", "payload"},
                      FieldCase{"TtsRequest", "insert_index", 2, MESSAGE, "eci.InsertIndex", "payload"},
                      FieldCase{"TtsRequest", "synth", 3, MESSAGE, "eci.Synthesize", "payload"},
                      FieldCase{"TtsRequest", "terminate", 4, MESSAGE, "eci.Terminate", "payload"},
                      FieldCase{"TtsRequest", "report_cuts", 5, MESSAGE, "eci.ReportCuts", "payload"},
                      FieldCase{"AddText", "text", 1, STRING, "", ""},
                      FieldCase{"InsertIndex", "index", 1, INT32, "", ""},
                      FieldCase{"TtsEvent", "audio", 1, MESSAGE, "eci.Audio", "event"},
                      FieldCase{"TtsEvent", "index", 2, MESSAGE, "eci.Index", "event"},
                      FieldCase{"TtsEvent", "stopped", 3, MESSAGE, "eci.Stopped", "event"},
                      FieldCase{"TtsEvent", "vparams", 4, MESSAGE, "eci.VParams", "event"},
                      FieldCase{"TtsEvent", "cut", 5, MESSAGE, "eci.Cut", "event"},
                      FieldCase{"Cut", "reason", 1, ENUM, "", ""},
                      FieldCase{"Audio", "pcm", 1, BYTES, "", ""},
                      FieldCase{"Index", "value", 1, INT32, "", ""},
                      FieldCase{"Stopped", "dummy", 1, BOOL, "", ""},
                      FieldCase{"VParams", "data", 1, MESSAGE, "eci.VParams.DataEntry", ""},
                      FieldCase{"SetParamRequest", "param", 1, UINT32, "", ""},
                      FieldCase{"SetParamRequest", "value", 2, INT32, "", ""},
                      FieldCase{"SetVParamRequest", "param", 1, UINT32, "", ""},
                      FieldCase{"SetVParamRequest", "value", 2, INT32, "", ""},
                      FieldCase{"SetVParamRequest", "temporary", 3, BOOL, "", ""},
                      FieldCase{"GetVParamRequest", "param", 1, UINT32, "", ""},
                      FieldCase{"GetVParamReply", "value", 1, INT32, "", ""},
                      FieldCase{"CopyVoiceRequest", "variant", 1, UINT32, "", ""}),
    [](const auto& info) { return std::string(info.param.message) + "_" + info.param.field; });

// The number travels on the wire, not the name, so renumbering a reason would change its meaning
// for clients already built. Zero is also what a reader sees when the field was not sent. A new
// reason fails this test until it is added to the list.
TEST(Schema, CutReasonsKeepTheirNumbers) {
    const auto* reason = file()->FindMessageTypeByName("Cut")->FindEnumTypeByName("Reason");
    ASSERT_NE(reason, nullptr);
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < reason->value_count(); ++i)
        values.emplace_back(reason->value(i)->name(), reason->value(i)->number());
    EXPECT_EQ(values, (std::vector<std::pair<std::string, int>>{
                          {"REASON_UNSPECIFIED", 0}, {"ANOTHER_STREAM", 1}, {"STOP", 2}, {"INIT", 3}}));
}

// SchemaField looks only at fields it has a row for, so an extra field would slip past it. These
// counts equal the number of rows per message, with zero for the messages that have none.
TEST(Schema, FieldCountsLeaveNothingOut) {
    const std::vector<std::pair<std::string, int>> counts = {{"Empty", 0},
                                                             {"InitRequest", 2},
                                                             {"InitReply", 5},
                                                             {"TtsRequest", 5},
                                                             {"AddText", 1},
                                                             {"InsertIndex", 1},
                                                             {"Synthesize", 0},
                                                             {"Terminate", 0},
                                                             {"ReportCuts", 0},
                                                             {"TtsEvent", 5},
                                                             {"Audio", 1},
                                                             {"Index", 1},
                                                             {"Stopped", 1},
                                                             {"Cut", 1},
                                                             {"VParams", 1},
                                                             {"SetParamRequest", 2},
                                                             {"SetVParamRequest", 3},
                                                             {"GetVParamRequest", 1},
                                                             {"GetVParamReply", 1},
                                                             {"CopyVoiceRequest", 1}};
    for (const auto& [name, count] : counts) {
        EXPECT_EQ(file()->FindMessageTypeByName(name)->field_count(), count) << name;
    }
}

// Protobuf turns a map field into a repeated field of a generated nested message, with the key as
// field 1 and the value as field 2. Changing either type would change how the entries are read.
TEST(Schema, MapEntryOfVParams) {
    const Descriptor* vparams = eci::VParams::descriptor();
    ASSERT_EQ(vparams->nested_type_count(), 1);
    const Descriptor* entry = vparams->nested_type(0);
    EXPECT_EQ(entry->name(), "DataEntry");
    // This option is what sets a map entry apart from an ordinary nested message of the same
    // shape.
    EXPECT_TRUE(entry->options().map_entry());
    EXPECT_TRUE(vparams->field(0)->is_map());
    EXPECT_EQ(entry->FindFieldByName("key")->number(), 1);
    EXPECT_EQ(entry->FindFieldByName("key")->type(), UINT32);
    EXPECT_EQ(entry->FindFieldByName("value")->number(), 2);
    EXPECT_EQ(entry->FindFieldByName("value")->type(), INT32);
}

// gRPC builds the call path from the full service name and the method name, as in /eci.ECI/Init,
// so renaming either one cuts off existing clients. The streaming flags matter as much: only Tts
// streams, and it does so both ways.
TEST(Schema, ServiceMethodsInOrder) {
    const auto* service = file()->service(0);
    EXPECT_EQ(service->full_name(), "eci.ECI");
    struct Method {
        const char* name;
        const char* input;
        const char* output;
        bool client_streaming;
        bool server_streaming;
    };
    const Method expected[] = {{"Init", "eci.InitRequest", "eci.InitReply", false, false},
                               {"Tts", "eci.TtsRequest", "eci.TtsEvent", true, true},
                               {"SetParam", "eci.SetParamRequest", "eci.Empty", false, false},
                               {"SetVParam", "eci.SetVParamRequest", "eci.Empty", false, false},
                               {"GetVParam", "eci.GetVParamRequest", "eci.GetVParamReply", false, false},
                               {"CopyVoice", "eci.CopyVoiceRequest", "eci.Empty", false, false},
                               {"Stop", "eci.Empty", "eci.Empty", false, false}};
    // Asserted because the loop indexes both the service and the expected array up to 7. A new
    // method needs a new row and both sevens raised.
    ASSERT_EQ(service->method_count(), 7);
    for (int i = 0; i < 7; ++i) {
        const auto* method = service->method(i);
        EXPECT_EQ(method->name(), expected[i].name);
        EXPECT_EQ(method->input_type()->full_name(), expected[i].input);
        EXPECT_EQ(method->output_type()->full_name(), expected[i].output);
        EXPECT_EQ(method->client_streaming(), expected[i].client_streaming) << expected[i].name;
        EXPECT_EQ(method->server_streaming(), expected[i].server_streaming) << expected[i].name;
    }
}

// ---- Encodings clients see ------------------------------------------------------

TEST(SchemaEncoding, FailedInitReplyIsFieldTwoAlone) {
    eci::InitReply reply;
    reply.set_ok(false);
    reply.set_message("eciNewEx failed");
    // ok is false, the proto3 default, so it isn't written. 0x12 is field 2 with a length (2 * 8 +
    // 2 = 18), and 0x0f is the 15 bytes of text. The literal is split because the e that follows
    // would otherwise be read as another hex digit of \x0f.
    EXPECT_EQ(reply.SerializeAsString(), std::string("\x12\x0f"
                                                     "eciNewEx failed"));
}

TEST(SchemaEncoding, ZeroValueReplyIsEmpty) {
    eci::GetVParamReply reply;
    reply.set_value(0);
    EXPECT_EQ(reply.SerializeAsString(), "");
    reply.set_value(-1);
    // After the tag 0x08 (field 1, varint), a negative int32 is extended to 64 bits and takes ten
    // bytes: nine of 0xff and a last 0x01. With the tag that makes 11.
    EXPECT_EQ(reply.SerializeAsString(),
              std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
}

TEST(SchemaEncoding, StoppedEventIsNeverEmpty) {
    eci::TtsEvent event;
    event.mutable_stopped()->set_dummy(true);
    // 0x1a is field 3 with a length (3 * 8 + 2 = 26), 2 is the size of the body, and 08 01 is
    // dummy set to true. Left at false, dummy would not be written and the body would be empty.
    EXPECT_EQ(event.SerializeAsString(), std::string("\x1a\x02\x08\x01", 4));
}

TEST(SchemaEncoding, SecondOneofMemberReplacesTheFirst) {
    eci::TtsRequest request;
    request.mutable_add_text()->set_text("x");
    // Synthesize has no fields, so taking the mutable pointer is enough to select it, and that
    // clears add_text.
    request.mutable_synth();
    EXPECT_EQ(request.payload_case(), eci::TtsRequest::kSynth);
    EXPECT_FALSE(request.has_add_text());
    // A request with no payload chosen serializes to no bytes at all, so it is a valid message
    // that a reader must expect.
    EXPECT_EQ(eci::TtsRequest().SerializeAsString(), "");
}

// Proto3 string fields must hold valid UTF-8, and the byte 0xff never occurs in it. The bad text
// sits in a nested message, yet the parse of the whole request fails.
TEST(SchemaEncoding, InvalidUtf8TextFailsToParse) {
    // AddText field 1 holding the lone byte 0xFF, inside TtsRequest field 1.
    const std::string wire("\x0a\x03\x0a\x01\xff", 5);
    eci::TtsRequest request;
    EXPECT_FALSE(request.ParseFromString(wire));
    eci::InitRequest init;
    // The same rule for a string directly in the message: field 1, length 1, then the bad byte,
    // which here is eci_path.
    EXPECT_FALSE(init.ParseFromString(std::string("\x0a\x01\xff", 3)));
}

}  // namespace
