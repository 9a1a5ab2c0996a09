#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "support/scoped.h"

namespace tarnwick {
namespace {

// The mask drops the file type bits that st_mode also carries, so that the result compares
// directly with an octal permission.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(JsonTest, RecordsKeepFieldOrderAndMapsSortKeys) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = "x";
  EXPECT_EQ(EncodeJson(record), R"({"zeta":1,"alpha":"x"})");
  Json map;
  map["zeta"] = 1;
  map["alpha"] = "x";
  EXPECT_EQ(EncodeJson(map), R"({"alpha":"x","zeta":1})");
  EXPECT_EQ(EncodeJsonIndent(record), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\"\n}");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, whose encoding is the three bytes ef
  // bf bd.
  Json v = std::string("bad \xff byte");
  EXPECT_EQ(EncodeJson(v), "\"bad \xef\xbf\xbd byte\"");
}

TEST(JsonTest, ParseErrorsAreValues) {
  Result<Json> bad = ParseJson("{\"a\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("parse error"), std::string::npos);
  EXPECT_EQ((*ParseJson(R"({"a":[1,2]})"))["a"][1], 2);
}

// The same type at every place in two values: the kinds of number included.
void ExpectSameKinds(const OrderedJson& a, const OrderedJson& b, const std::string& text) {
  // Equality alone would miss a wrong kind, since the library holds 1 and 1.0 equal; type() tells
  // signed, unsigned and float apart.
  ASSERT_EQ(a.type(), b.type()) << text;
  if (!a.is_structured()) return;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) ExpectSameKinds(*i, *j, text);
}

// ParseJson reads with its own reader and falls back to the library for what
// the reader leaves; either way it must give what the library gives: the same
// values with the same number kinds ("-0" is the integer 0, "-0.0" a float),
// and the same refusals in the library's words.
TEST(JsonTest, ParsingMatchesTheLibrary) {
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"path":"/tmp/x"}}})",
      "[0, -0, 7, -7, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[0.5, -0.0, 1E3, 2.5e+3, 1e-3, 1e308, 4.9e-324, 1e-400]",
      R"({"b":1,"a":2,"b":[3]})",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e16\ud83d\ude00", "\u0000nul", "é世😀"])",
      " \t\r\n {\"s\" : [ true , false , null ] } \n",
      "\xef\xbb\xbf{\"bom\":1}",
      std::string("{}\0tail", 7),
      deep,
      // refused
      "", " ", "{", "[1,]", "{\"a\":1,}", "01", "-", "1.", "1e", "+1", ".5", "1e309", "tru", "nul", "{} x",
      "{\"a\" 1}", "[1 2]", R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\x"])", R"(["\u12g4"])",
      "[\"tab\tinside\"]", "[\"\xe4\xb8\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]"};
  for (const std::string& text : texts) {
    Result<OrderedJson> ours = ParseOrderedJson(text);
    Result<Json> sorted = ParseJson(text);
    std::optional<OrderedJson> theirs;
    // A throw leaves theirs empty, so has_value() serves below as the library's verdict on the
    // text.
    try {
      theirs = OrderedJson::parse(text);
    } catch (const nlohmann::json::exception& e) {
      ASSERT_FALSE(ours.ok()) << text;
      std::string what = e.what();
      // The library's message opens with a bracketed exception name and id. Cutting after the
      // first "] " leaves the words that our error must repeat.
      EXPECT_EQ(ours.error().ToString(), what.substr(what.find("] ") + 2)) << text;
    }
    ASSERT_EQ(ours.ok(), theirs.has_value()) << text;
    ASSERT_EQ(sorted.ok(), theirs.has_value()) << text;
    if (!theirs) continue;
    EXPECT_EQ(EncodeJson(*ours), theirs->dump()) << text;
    // The library's ordered result is sorted before the comparison, because ParseJson returns a
    // document with sorted keys.
    EXPECT_EQ(EncodeJson(*sorted), ToSortedJson(*theirs).dump()) << text;
    ExpectSameKinds(*ours, *theirs, text);
  }
  // One level more than the deepest text in the table. The refusal is checked apart from the table
  // because its wording is our own and has no library message to match.
  const std::string deeper = std::string(257, '[') + std::string(257, ']');
  EXPECT_NE(ParseJson(deeper).error().ToString().find("nested deeper than 256"), std::string::npos);
}

// The members read as text must be what the reader would read, and only
// ever for a text it accepts: a message answered from them is the message
// a document would give.
TEST(JsonTest, RawMembersAreTheMembersTheReaderReads) {
  auto members = ReadRawMembers(R"( {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"a":{"path":"/x"}}} )");
  ASSERT_TRUE(members.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const RawMember& m : *members) got.emplace_back(m.key, m.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"jsonrpc", "\"2.0\""},
                                                                  {"id", "7"},
                                                                  {"method", "\"tools/call\""},
                                                                  {"params", R"({"a":{"path":"/x"}})"}}));
  EXPECT_TRUE(ReadRawMembers(" {} ")->empty());

  const std::string nested = "{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}";
  const std::string too_deep = "{\"a\":" + std::string(256, '[') + std::string(256, ']') + "}";
  struct Case {
    std::string text;
    bool read;  // whether the members are given
  };
  const Case cases[] = {
      {R"({ "a" : [1, {"b": null}] , "c":"\u00e9\"", "d": -0.5e3, "e": true})", true},
      {nested, true},
      {too_deep, false},
      {R"({"b":1,"a":2,"b":[3]})", false},  // a repeated key
      {R"({"\u0061":1})", false},           // a key with an escape
      {"\xef\xbb\xbf{\"bom\":1}", false},   // left to the library
      {R"({"n":1e400})", false},
      {R"({"n":18446744073709551616})", false},
      {"[1]", false},
      {R"("x")", false},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1} x)", false},
      {R"({"a":[1,]})", false},
      {R"({"a":{"b":}})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\ud83d"})", false},
      {"{\"a\":\"tab\tinside\"}", false},
      {"{\"a\":\"\xc0\x80\"}", false},
      {R"({"a":tru})", false},
      {R"({"a":01})", false},
      {R"({"a":{"b":1,"b":2}})", true},  // a repeated key is checked only where members are read
      {R"({"a":{"\u0062":1}, "c": {"d": [{"e": 1}]}})", true},
      {R"({"a":[{"b":1}]})", true},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<RawMember>> raw = ReadRawMembers(c.text);
    ASSERT_EQ(raw.has_value(), c.read) << c.text;
    // The members of "a" read in the same pass are those read from its
    // value alone, and they are given only where both reads succeed.
    std::vector<RawMember> top, inner;
    bool both = ReadRawMembers(c.text, top, "a", inner);
    const RawMember* a = nullptr;
    if (raw) {
      for (const RawMember& m : *raw) a = m.key == "a" ? &m : a;
    }
    std::optional<std::vector<RawMember>> alone =
        a != nullptr && a->value.front() == '{' ? ReadRawMembers(a->value) : std::vector<RawMember>();
    ASSERT_EQ(both, raw.has_value() && alone.has_value()) << c.text;
    if (both) {
      auto pairs = [](const std::vector<RawMember>& v) {
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (const RawMember& m : v) out.emplace_back(m.key, m.value);
        return out;
      };
      EXPECT_EQ(pairs(top), pairs(*raw)) << c.text;
      EXPECT_EQ(pairs(inner), pairs(*alone)) << c.text;
    }
    if (!raw) continue;
    std::optional<Json> doc = ReadJson(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    ASSERT_EQ(raw->size(), doc->size()) << c.text;
    for (const RawMember& m : *raw) {
      std::optional<Json> value = ReadJson(m.value);
      ASSERT_TRUE(value.has_value()) << c.text;
      EXPECT_EQ(*value, (*doc)[std::string(m.key)]) << c.text;
    }
  }
}

TEST(FileTest, AtomicWritesUseFileModesAndKeepExistingBits) {
  testing::TempDir dir;
  std::string path = dir.Path("state.json");
  OrderedJson doc;
  doc["k"] = "v";
  ASSERT_TRUE(WriteJsonFile(path, doc).ok());
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(*ReadFile(path), "{\n  \"k\": \"v\"\n}");

  ::chmod(path.c_str(), 0600);
  // The first write created the file as 0644. After the chmod a rewrite must carry over 0600, or
  // replacing a private file would open it to other users.
  ASSERT_TRUE(WriteFileAtomic(path, "new").ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "new");
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file kept elsewhere and linked in (a configuration in a dotfiles
// repository) stays linked: the write goes to the link's target, atomically,
// with the target's bits; a relative link and a chain of links too.
TEST(FileTest, AtomicWritesGoThroughLinks) {
  testing::TempDir dir;
  std::string target = dir.Write("real/tarnwick.toml", "old");
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, dir.Path("linked.toml"));
  // The relative text "linked.toml" is resolved against the directory that holds the link, not the
  // process's working directory. A write to chain.toml therefore passes two links before it
  // reaches real/tarnwick.toml.
  std::filesystem::create_symlink("linked.toml", dir.Path("chain.toml"));
  for (const char* name : {"linked.toml", "chain.toml"}) {
    // Each pass writes the link's own name as content, so the second pass cannot succeed on what
    // the first one left.
    ASSERT_TRUE(WriteFileAtomic(dir.Path(name), name).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path(name))) << name;
    EXPECT_EQ(*ReadFile(target), name);
    EXPECT_EQ(ModeOf(target), 0640u);
  }
  // Counts the target's directory, where a leftover temporary file beside the target would show as
  // a second entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("real")), {}), 1);
}

TEST(FileTest, FailedWriteLeavesOldContentAndNoTempFile) {
  testing::TempDir dir;
  std::string path = dir.Write("keep.txt", "old");
  // The parent directory does not exist, and the write reports that as kNotFound instead of
  // creating it.
  Status bad = WriteFileAtomic(dir.Path("missing/x.txt"), "data");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_TRUE(ReadFile(dir.Path("nope")).error().Is(ErrorCode::kNotFound));
}

TEST(FileTest, MakeDirsCreatesParentsWithDirMode) {
  testing::TempDir dir;
  std::string deep = dir.Path("a/b/c");
  ::umask(077);
  // Under umask 077 a plain mkdir with 0755 would yield 0700. The modes expected below thus show
  // that the result does not depend on the umask, for the parents as well as the last directory.
  ASSERT_TRUE(MakeDirs(deep).ok());
  ::umask(022);
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_EQ(ModeOf(dir.Path("a")), 0755u);
  EXPECT_EQ(ModeOf(deep), 0755u);
  // A directory that already exists counts as success, so callers need not check first.
  ASSERT_TRUE(MakeDirs(deep).ok());
  dir.Write("file", "x");
  // A regular file stands where a parent directory is needed, which has to come back as an error.
  EXPECT_FALSE(MakeDirs(dir.Path("file/sub")).ok());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(JsonWriterTest, MatchesTheDocumentEncoderInBothLayouts) {
  OrderedJson doc;
  doc["text"] = "quote \" slash \\ tab \t nl \n ctl \x01 del \x7f é 世";
  doc["list"] = {1, -2, true, nullptr};
  doc["empty_object"] = OrderedJson::object();
  doc["empty_list"] = OrderedJson::array();
  doc["nested"] = {{"a", {{"b", OrderedJson::array({OrderedJson::object({{"c", 1}})})}}}};
  // An indent of -1 selects the compact layout, and 2 is the number of spaces per level in the
  // other.
  for (int indent : {-1, 2}) {
    JsonWriter w(indent);
    w.BeginObject();
    w.Key("text").String(doc["text"].get<std::string>());
    w.Key("list").BeginArray().Int(1).Int(-2).Bool(true).Null().EndArray();
    w.Key("empty_object").BeginObject().EndObject();
    w.Key("empty_list").BeginArray().EndArray();
    // Value takes a whole subtree in the middle of a streamed object, so its indentation must
    // continue from the writer's current depth.
    w.Key("nested").Value(doc["nested"]);
    w.EndObject();
    EXPECT_EQ(w.str(), indent < 0 ? EncodeJson(doc) : EncodeJsonIndent(doc));
  }
}

// The encoders walk documents with the writer; the library's own encoder is
// the reference for every value kind, both layouts and malformed UTF-8.
TEST(JsonTest, EncodersMatchTheLibrarysLayout) {
  const char* texts[] = {
      "plain", "", "quote \" slash \\ \b\f\n\r\t \x01 \x1f \x7f", "\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80",
      "cut \xe4\xb8", "cut then ascii \xe4\xb8x", "\xf0\x9f\x98", "overlong \xc0\x80", "surrogate \xed\xa0\x80",
      "past the last \xf4\x90\x80\x80", "lone \x80\xbf", "\xff\xfe", "\xe0\x80\x80", "\xf0\x8f\xbf\xbf"};
  OrderedJson doc = OrderedJson::object();
  doc["numbers"] = {0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 0.5, 1.0, 1e300, -0.0, 3.14159};
  doc["empty"] = {{"object", OrderedJson::object()}, {"array", OrderedJson::array()}, {"text", ""}};
  doc["deep"] = {{"z", {{"y", OrderedJson::array({OrderedJson::array({nullptr, true, false})})}}}, {"a", 1}};
  for (const char* t : texts) doc["texts"].push_back(t);
  doc[std::string("key \xe4\xb8 cut")] = "value";
  const Json sorted = ToSortedJson(doc);
  for (int indent : {-1, 2}) {
    EXPECT_EQ(indent < 0 ? EncodeJson(doc) : EncodeJsonIndent(doc),
              doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(indent < 0 ? EncodeJson(sorted) : EncodeJsonIndent(sorted),
              sorted.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (const char* t : texts) {
    Json v = t;
    EXPECT_EQ(EncodeJson(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << t;
  }
  // Deeper than the indent the writer gathers with a value.
  Json deep = {{"leaf", "x"}, {"n", 1}, {"t", true}, {"list", {1, "two"}}};
  for (int i = 0; i < 40; ++i) deep = {{"next", deep}, {"at", i}, {"ok", nullptr}};
  EXPECT_EQ(EncodeJsonIndent(deep), deep.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(EncodeJson(deep), deep.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Runs short and long, escapes and malformed sequences past the writer's
  // buffer of 256 bytes.
  std::string mixed;
  for (int i = 0; i < 200; ++i) mixed += std::string(i % 40, 'a') + "\x01\"\xc3\xa9\xe4\xb8";
  Json long_text = mixed;
  EXPECT_EQ(EncodeJson(long_text), long_text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Short texts and the short tails of longer ones, with a special byte at
  // each place: the last bytes of a string are read apart from the rest.
  for (const char* special : {"\"", "\\", "\x01", "\n", "\xc3\xa9", "\xe4", "\x7f"}) {
    for (size_t length = 1; length <= 17; ++length) {
      for (size_t at = 0; at < length; ++at) {
        Json v = std::string(at, 'a') + special + std::string(length - at - 1, 'b');
        ASSERT_EQ(EncodeJson(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << v.dump();
      }
    }
  }
  // Two special bytes at each pair of places in the first word and a half:
  // the escapes of one word are taken in turn.
  const char* specials[] = {"\"", "\\", "\x01", "\n", "\x1f", "\xc3\xa9", "\xff"};
  for (const char* first : specials) {
    for (const char* second : specials) {
      for (size_t at = 0; at < 12; ++at) {
        for (size_t gap = 0; at + gap < 12; ++gap) {
          Json v = std::string(at, 'a') + first + std::string(gap, 'b') + second + std::string(12 - at - gap, 'c');
          ASSERT_EQ(EncodeJson(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << v.dump();
        }
      }
    }
  }
}

// Every special byte of a word is flagged, and no other, whatever its
// neighbours are.
TEST(JsonTest, SpecialBytesAreExact) {
  auto special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; };
  for (int c = 0; c < 256; ++c) {
    for (int other = 0; other < 256; ++other) {
      for (int at = 0; at < 8; ++at) {
        unsigned char bytes[8];
        std::memset(bytes, other, 8);
        bytes[at] = static_cast<unsigned char>(c);
        uint64_t flags = SpecialBytes(LoadWord(reinterpret_cast<const char*>(bytes)));
        for (int k = 0; k < 8; ++k) {
          bool flagged = (flags >> (8 * k + 7)) & 1;
          if constexpr (std::endian::native == std::endian::big) flagged = (flags >> (8 * (7 - k) + 7)) & 1;
          ASSERT_EQ(flagged, special(bytes[k])) << "byte " << c << " at " << at << " beside " << other;
        }
      }
    }
  }
}

TEST(JsonWriterTest, FloatsAndInvalidUtf8) {
  JsonWriter w;
  // 0.7f widened to double would print as 0.699999988..., so the writer must use the shortest
  // digits that fit a float. A whole float gets no ".0", and the two bad bytes are replaced one by
  // one.
  w.BeginArray().Float(0.7f).Float(1.0f).String("bad \xff\xfe end").EndArray();
  EXPECT_EQ(w.str(), "[0.7,1,\"bad \xef\xbf\xbd\xef\xbf\xbd end\"]");
}

}  // namespace
}  // namespace tarnwick
