// The JSON form of a manifest. The reader first builds a small tree in which every value
// remembers where the parser stood when it ended, so that every failure, syntax or
// meaning, names a line and column; then the tree is decoded field by field in document
// order, as the message table of the format asks (missing and duplicate fields, unknown
// variants, bad hashes, wrong types and ranges, short positional arrays).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "update-client/manifest.hpp"

namespace update_client {
namespace {

// Counts open containers, the root included: 128 nested arrays are accepted and the opening
// bracket of the 129th fails. It also bounds how deep the destructor of Node recurses.
constexpr std::size_t kMaxDepth = 128;

// One parsed JSON value. `type` says which of the other fields holds the content; the rest keep
// their defaults. Node contains vectors of itself and of Member, which std::vector permits for
// incomplete types as long as they are complete before the vectors are used.
struct Node {
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Object, Array };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_value = 0;
  double floating = 0;
  std::string text;
  struct Member;
  std::vector<Member> members;
  std::vector<Node> items;
  std::size_t end = 0;  // bytes the parser had consumed when the value ended
};

// Members sit in a vector, not a map, so document order and repeated keys survive until
// decode_struct looks at them. `key_end` is the offset just past the key's closing quote, where a
// duplicate is reported.
struct Node::Member {
  std::string key;
  std::size_t key_end = 0;
  Node value;
};

// Forwards characters to the parser and counts how many it has taken.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  // Shared by every copy of the iterator, so the count stays right even though the library copies
  // the iterator into its own input adapter.
  std::size_t* consumed = nullptr;
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions only. The end iterator carries the same counter but is never advanced, so
  // it adds nothing to the count.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// `offset` is a byte count from the start of the text; with_position turns it into a line and
// column once, at the outermost level.
struct Failure {
  std::string message;
  std::size_t offset = 0;
};

// Receives the parser's events and builds the tree under `root`. Returning false from a handler
// stops the parse, and the handlers that do so set `failure` first. The counter passed in must
// outlive the builder, because each event reads it to learn where the parser stands.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const std::size_t* consumed) : consumed_(consumed) {}

  Node root;
  std::optional<Failure> failure;

  bool null() override { return value(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = v;
    return value(std::move(n));
  }
  // The library reports integers written with a minus sign here and the others through
  // number_unsigned. That split lets decode_unsigned refuse this type outright.
  bool number_integer(number_integer_t v) override {
    Node n;
    n.type = Node::Type::Integer;
    n.integer = v;
    return value(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Type::Unsigned;
    n.unsigned_value = v;
    return value(std::move(n));
  }
  // Also receives integers too large for 64 bits: 18446744073709551616 (2^64) arrives as a float,
  // so a size field refuses it as an invalid type, not as out of range.
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.type = Node::Type::Float;
    n.floating = v;
    return value(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(v);
    return value(std::move(n));
  }
  // The interface demands this handler, but JSON text has no binary values.
  bool binary(binary_t&) override { return value(Node{}); }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  // Holds the key until its value arrives. One slot is enough for any depth, since open() places a
  // container, and so uses up its key, before the first key inside it is read.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    pending_key_end_ = *consumed_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string_view what = ex.what();
    // The library's position is cut off because with_position appends its own: the example above
    // becomes "syntax error ...".
    if (auto colon = what.find(": "); what.starts_with("[json.exception") && colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    } else if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
      // For messages without ": ", such as "[json.exception.out_of_range.406] number overflow
      // parsing '1e999'", only the bracketed tag is dropped.
      what.remove_prefix(bracket + 2);
    }
    failure = Failure{std::string(what), position};
    return false;
  }

 private:
  // Places a finished value in its container (or as the root) and returns where it lies.
  Node* place(Node&& n) {
    // A number has no closing character, so the parser must read one more to know it has ended: in
    // {"a":1} the value's end is 7, counting the brace. For a container this is only the offset of
    // its opening bracket, which close() overwrites.
    n.end = *consumed_;
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->type == Node::Type::Object) {
      top->members.push_back(Node::Member{std::move(pending_key_), pending_key_end_, std::move(n)});
      // This pointer holds until the vector next grows. open() may keep it on the stack because,
      // while a container is open, new values go into it or its descendants, never into its
      // parent's vector.
      return &top->members.back().value;
    }
    top->items.push_back(std::move(n));
    return &top->items.back();
  }
  bool value(Node&& n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Type type) {
    // Checked before the node is placed, so the failure points just past the bracket that went too
    // deep.
    if (stack_.size() >= kMaxDepth) {
      failure = Failure{"recursion limit exceeded", *consumed_};
      return false;
    }
    Node n;
    n.type = type;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    // Moves the end to just past the closing bracket, which is where missing fields and wrong
    // array lengths are reported.
    stack_.back()->end = *consumed_;
    stack_.pop_back();
    return true;
  }

  const std::size_t* consumed_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
};

// How serde-style messages name a value that was not what the reader expected.
std::string unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Type::Integer: return fmt::format("integer `{}`", n.integer);
    case Node::Type::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Type::Float: return fmt::format("floating point `{}`", n.floating);
    case Node::Type::String: return fmt::format("string \"{}\"", n.text);
    case Node::Type::Object: return "map";
    case Node::Type::Array: return "sequence";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "value";
}

// Returns a bare std::unexpected, so a decoder for any result type can return it directly.
std::unexpected<Failure> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(Failure{fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.end});
}

template <class T>
using Decoded = std::expected<T, Failure>;

Decoded<std::string> decode_string(const Node& n) {
  if (n.type != Node::Type::String) return invalid_type(n, "a string");
  return n.text;
}

Decoded<bool> decode_bool(const Node& n) {
  if (n.type != Node::Type::Bool) return invalid_type(n, "a boolean");
  return n.boolean;
}

// A negative number is an "invalid value", as is one above `max`: 4294967296 for format_version
// gives "invalid value: integer `4294967296`, expected u32". Other types, including a float such
// as 1.0, are an "invalid type". `name` appears only in the message.
Decoded<std::uint64_t> decode_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  if (n.type == Node::Type::Integer) {
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected {}", n.integer, name), n.end});
  }
  if (n.type != Node::Type::Unsigned) return invalid_type(n, name);
  if (n.unsigned_value > max) {
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, name), n.end});
  }
  return n.unsigned_value;
}

// Separates a value that is not text (invalid type) from text that parse_hash_hex refuses (invalid
// hash).
Decoded<Hash> decode_hash(const Node& n) {
  if (n.type != Node::Type::String) return invalid_type(n, "a string");
  auto hash = parse_hash_hex(n.text);
  if (!hash) return std::unexpected(Failure{"invalid hash: expected 64 hex characters", n.end});
  return *hash;
}

// A unit variant named by its text; the expected part lists the table in order.
template <class E, std::size_t N>
Decoded<E> decode_variant(const Node& n, const std::array<std::pair<std::string_view, E>, N>& table) {
  // The match is exact, case included. A kind of "link" gives "unknown variant `link`, expected
  // one of `file`, `symlink`, `dir`"; a table of two reads "`replace` or `create-only`".
  if (n.type != Node::Type::String) return invalid_type(n, "variant identifier");
  for (const auto& [name, variant] : table) {
    if (n.text == name) return variant;
  }
  std::string expected;
  if (N == 2) {
    expected = fmt::format("`{}` or `{}`", table[0].first, table[1].first);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", table[i].first);
  }
  return std::unexpected(Failure{fmt::format("unknown variant `{}`, expected {}", n.text, expected), n.end});
}

// The names in these three tables must stay equal to what entry_kind_name, entry_policy_name and
// platform_name return, or write_manifest_json would produce text that parse_manifest refuses.
// Their order shows in error messages.
constexpr std::array<std::pair<std::string_view, EntryKind>, 3> kKinds{
    {{"file", EntryKind::File}, {"symlink", EntryKind::Symlink}, {"dir", EntryKind::Dir}}};
constexpr std::array<std::pair<std::string_view, EntryPolicy>, 2> kPolicies{
    {{"replace", EntryPolicy::Replace}, {"create-only", EntryPolicy::CreateOnly}}};
constexpr std::array<std::pair<std::string_view, Platform>, 5> kPlatforms{{{"macos-aarch64", Platform::MacosAarch64},
                                                                           {"macos-x86_64", Platform::MacosX86_64},
                                                                           {"windows-x86_64", Platform::WindowsX86_64},
                                                                           {"linux-x86_64", Platform::LinuxX86_64},
                                                                           {"linux-aarch64", Platform::LinuxAarch64}}};

// One field of a struct: its key, whether it may be absent (or short in the positional
// form), and how to decode its value into the record. Null counts as absent for
// optional-valued fields only.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  bool null_is_absent;
  // A plain function pointer, so the lambdas in the tables cannot capture. Only success or failure
  // counts; the bool inside is not read.
  Decoded<bool> (*decode)(const Node&, T&);
};

// Returns the failure from the enclosing function, whatever its Decoded type. The do/while makes
// the macro a single statement, and `expr` is evaluated once.
#define UC_TRY(expr)                                        \
  do {                                                      \
    auto uc_result = (expr);                                \
    if (!uc_result) return std::unexpected(uc_result.error()); \
  } while (0)

// Declared early because the "entries" decoder in kManifestFields calls it, while its definition
// needs decode_struct further down.
Decoded<Entry> decode_entry(const Node& n);

// The order is the positional form's order, so moving a row changes what an array means. Only path
// and kind are required: ["a","file"] is a complete entry. exec and policy may be left out but may
// not be null, whereas null in object_hash, size or symlink_target leaves the optional empty.
const std::array<Field<Entry>, 7> kEntryFields{{
    {"path", true, false,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto s = decode_string(v);
       if (!s) return std::unexpected(s.error());
       // entry_path_is_safe refuses these paths too; testing first gives them the message that
       // names the state folder.
       if (entry_path_in_state_folder(*s)) {
         return std::unexpected(Failure{
             fmt::format("entry path `{}` lies in the install's own state folder `{}`, which no release may carry",
                         *s, kStateFolderName),
             v.end});
       }
       if (!entry_path_is_safe(*s)) {
         return std::unexpected(Failure{
             fmt::format("unsafe entry path `{}`: empty, absolute, or with an empty, \".\" or \"..\" segment or a NUL", *s),
             v.end});
       }
       e.path = std::move(*s);
       return true;
     }},
    {"kind", true, false,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto k = decode_variant(v, kKinds);
       if (!k) return std::unexpected(k.error());
       e.kind = *k;
       return true;
     }},
    {"object_hash", false, true,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto h = decode_hash(v);
       if (!h) return std::unexpected(h.error());
       e.object_hash = *h;
       return true;
     }},
    {"size", false, true,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto s = decode_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
       if (!s) return std::unexpected(s.error());
       e.size = *s;
       return true;
     }},
    {"exec", false, false,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto b = decode_bool(v);
       if (!b) return std::unexpected(b.error());
       e.exec = *b;
       return true;
     }},
    {"symlink_target", false, true,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto s = decode_string(v);
       if (!s) return std::unexpected(s.error());
       // JSON can spell a NUL as an escape. A system call taking a C string would stop there, and
       // the link made would differ from the target recorded and hashed.
       if (s->find('\0') != std::string::npos) {
         return std::unexpected(Failure{"unsafe symlink target: holds a NUL character", v.end});
       }
       e.symlink_target = std::move(*s);
       return true;
     }},
    {"policy", false, false,
     [](const Node& v, Entry& e) -> Decoded<bool> {
       auto p = decode_variant(v, kPolicies);
       if (!p) return std::unexpected(p.error());
       e.policy = *p;
       return true;
     }},
}};

// All four fields are required, so the positional form needs exactly four elements. version_hash
// is stored as read; comparing it with the contents is the work of compute_version_hash.
const std::array<Field<Manifest>, 4> kManifestFields{{
    {"format_version", true, false,
     [](const Node& v, Manifest& m) -> Decoded<bool> {
       auto u = decode_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
       if (!u) return std::unexpected(u.error());
       m.format_version = static_cast<std::uint32_t>(*u);
       return true;
     }},
    {"platform", true, false,
     [](const Node& v, Manifest& m) -> Decoded<bool> {
       auto p = decode_variant(v, kPlatforms);
       if (!p) return std::unexpected(p.error());
       m.platform = *p;
       return true;
     }},
    {"version_hash", true, false,
     [](const Node& v, Manifest& m) -> Decoded<bool> {
       auto h = decode_hash(v);
       if (!h) return std::unexpected(h.error());
       m.version_hash = *h;
       return true;
     }},
    {"entries", true, false,
     [](const Node& v, Manifest& m) -> Decoded<bool> {
       if (v.type != Node::Type::Array) return invalid_type(v, "a sequence");
       m.entries.clear();
       m.entries.reserve(v.items.size());
       // The first entry that fails ends the whole decode, and its failure keeps the offset inside
       // that entry.
       for (const Node& item : v.items) {
         auto entry = decode_entry(item);
         if (!entry) return std::unexpected(entry.error());
         m.entries.push_back(std::move(*entry));
       }
       return true;
     }},
}};

// Decodes a struct from its object form or its positional (array) form.
template <class T, std::size_t N>
Decoded<T> decode_struct(const Node& n, const std::array<Field<T>, N>& fields, std::string_view name) {
  // Value-initialized, so a field that is absent keeps the default given in the struct.
  T record{};
  if (n.type == Node::Type::Array) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n.items.size()) {
        // A short array may leave out only a tail of fields that can be absent.
        bool tail_optional = std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                                         [](const Field<T>& f) { return !f.required; });
        if (tail_optional) break;
        // For example, ["a"] as an entry stops at i = 1, because kind is required: "invalid length
        // 1, expected struct Entry with 7 elements". With two elements the rest of the table is
        // optional and the loop ends quietly.
        return std::unexpected(
            Failure{fmt::format("invalid length {}, expected {} with {} elements", n.items.size(), name, N), n.end});
      }
      const Node& v = n.items[i];
      if (fields[i].null_is_absent && v.type == Node::Type::Null) continue;
      UC_TRY(fields[i].decode(v, record));
    }
    // Tested after the known elements have decoded, so a bad value among them is reported ahead of
    // the excess length.
    if (n.items.size() > N) {
      return std::unexpected(
          Failure{fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.end});
    }
    return record;
  }
  if (n.type != Node::Type::Object) return invalid_type(n, name);
  std::array<bool, N> seen{};
  // Members are taken in document order, so the earliest bad one is reported. A key that matches
  // no field falls through the inner loop and is ignored.
  for (const Node::Member& member : n.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != fields[i].key) continue;
      if (seen[i]) {
        return std::unexpected(Failure{fmt::format("duplicate field `{}`", fields[i].key), member.key_end});
      }
      // Set before the null test, so a field given first as null and then again still counts as a
      // duplicate.
      seen[i] = true;
      if (fields[i].null_is_absent && member.value.type == Node::Type::Null) break;
      UC_TRY(fields[i].decode(member.value, record));
      break;
    }
  }
  // Runs only once every present member has decoded. If several required fields are missing, the
  // first in table order is named, at the object's closing brace.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(Failure{fmt::format("missing field `{}`", fields[i].key), n.end});
    }
  }
  return record;
}

Decoded<Entry> decode_entry(const Node& n) { return decode_struct(n, kEntryFields, "struct Entry"); }

std::string with_position(std::string_view text, const Failure& failure) {
  // The parser's own position can count the end of input as a character; the clamp keeps the loop
  // inside the text.
  std::size_t offset = std::min(failure.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, offset - line_start);
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  std::size_t consumed = 0;
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  TreeBuilder builder(&consumed);
  // The last argument asks for strict parsing: anything but white space after the root value is an
  // error.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  // Looked at before `ok`, because it holds the message and offset; the next line is the fallback
  // for a parse that stopped without one.
  if (builder.failure) return std::unexpected(with_position(text, *builder.failure));
  if (!ok) return std::unexpected(with_position(text, Failure{"malformed JSON", consumed}));
  auto manifest = decode_struct(builder.root, kManifestFields, "struct Manifest");
  if (!manifest) return std::unexpected(with_position(text, manifest.error()));
  return std::move(*manifest);
}

std::expected<Manifest, std::string> parse_manifest(std::span<const std::uint8_t> bytes) {
  return parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keys are inserted in the order of the field tables, and ordered_json keeps that order where
// plain json would sort them. exec and policy are written even at their defaults.
std::expected<std::string, std::string> write_manifest_json(const Manifest& manifest) {
  using Json = nlohmann::ordered_json;
  Json entries = Json::array();
  for (const Entry& entry : manifest.entries) {
    Json e = Json::object();
    e["path"] = entry.path;
    e["kind"] = entry_kind_name(entry.kind);
    if (entry.object_hash) e["object_hash"] = hash_to_hex(*entry.object_hash);
    if (entry.size) e["size"] = *entry.size;
    e["exec"] = entry.exec;
    if (entry.symlink_target) e["symlink_target"] = *entry.symlink_target;
    e["policy"] = entry_policy_name(entry.policy);
    entries.push_back(std::move(e));
  }
  Json doc = Json::object();
  doc["format_version"] = manifest.format_version;
  doc["platform"] = platform_name(manifest.platform);
  doc["version_hash"] = hash_to_hex(manifest.version_hash);
  doc["entries"] = std::move(entries);
  try {
    return doc.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace update_client
