#include "environment_reads.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace env_scan {
namespace {

enum class Kind { Ident, String, Punct, Other };

struct Token {
  Kind kind;
  std::string text;  // a string literal's content, without quotes or prefix
  int line;
};

// Tokens of C or C++ text, comments dropped. Enough for calls and definitions: no
// preprocessing, escapes kept as written.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  const auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && at(i + 1) == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && at(i + 1) == '*') {
      i += 2;
      while (i < s.size() && !(s[i] == '*' && at(i + 1) == '/')) line += s[i++] == '\n';
      i += 2;
    } else if (c == 'R' && at(i + 1) == '"') {
      const std::size_t open = std::min(s.find('(', i + 2), s.size());
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = std::min(s.find(close, open), s.size());
      const std::string body = open < end ? s.substr(open + 1, end - open - 1) : std::string();
      out.push_back({Kind::String, body, line});
      for (char b : body) line += b == '\n';
      i = end + close.size();
    } else if (c == '"' || c == '\'') {
      std::string body;
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') body += s[i++];
        body += s[i];
      }
      ++i;
      out.push_back({c == '"' ? Kind::String : Kind::Other, body, line});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Numbers, digit separators (2'097'152) and suffixes included.
      std::size_t start = i;
      while (i < s.size() && (ident_char(s[i]) || s[i] == '.' || s[i] == '\'')) ++i;
      out.push_back({Kind::Other, s.substr(start, i - start), line});
    } else if (ident_char(c)) {
      std::size_t start = i;
      while (i < s.size() && ident_char(s[i])) ++i;
      if (at(i) == '"' || (at(i) == 'R' && at(i + 1) == '"')) continue;  // u8"..", L"..": the literal follows
      out.push_back({Kind::Ident, s.substr(start, i - start), line});
    } else if (c == ':' && at(i + 1) == ':') {
      out.push_back({Kind::Punct, "::", line});
      i += 2;
    } else if (c == '-' && at(i + 1) == '>') {
      out.push_back({Kind::Punct, "->", line});
      i += 2;
    } else {
      out.push_back({Kind::Punct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

bool is(const Token& t, const char* text) { return t.kind == Kind::Punct && t.text == text; }

const std::set<std::string> kKeywords = {"if",     "for",    "while",   "switch",   "catch",  "return",
                                         "sizeof", "alignof", "decltype", "defined", "static_assert", "noexcept"};
const std::set<std::string> kQualifiers = {"const", "noexcept", "override", "final"};

using Tokens = std::vector<Token>;
using Range = std::pair<std::size_t, std::size_t>;  // [first, last) token indices

// The index of the bracket that closes the one at `open`, or tokens.size().
std::size_t closing(const Tokens& t, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    if (is(t[k], "(") || is(t[k], "[") || is(t[k], "{")) ++depth;
    if (is(t[k], ")") || is(t[k], "]") || is(t[k], "}")) {
      if (--depth == 0) return k;
    }
  }
  return t.size();
}

// The arguments between the brackets at `open` and `close`, split at top-level commas.
std::vector<Range> arguments(const Tokens& t, std::size_t open, std::size_t close) {
  std::vector<Range> args;
  std::size_t start = open + 1;
  int depth = 0;
  for (std::size_t k = open + 1; k < close; ++k) {
    if (is(t[k], "(") || is(t[k], "[") || is(t[k], "{")) ++depth;
    if (is(t[k], ")") || is(t[k], "]") || is(t[k], "}")) --depth;
    if (depth == 0 && is(t[k], ",")) {
      args.push_back({start, k});
      start = k + 1;
    }
  }
  if (start < close) args.push_back({start, close});
  return args;
}

std::string text_of(const Tokens& t, Range r) {
  std::string out;
  for (std::size_t k = r.first; k < r.second; ++k) {
    if (!out.empty() && t[k].kind == Kind::Ident && t[k - 1].kind == Kind::Ident) out += ' ';
    out += t[k].kind == Kind::String ? "\"" + t[k].text + "\"" : t[k].text;
  }
  return out;
}

// The last name of a plain or qualified name ("kName", "ns::kName"), or none.
std::optional<std::string> plain_name(const Tokens& t, Range r) {
  if (r.first >= r.second || t[r.second - 1].kind != Kind::Ident) return std::nullopt;
  for (std::size_t k = r.first; k + 1 < r.second; ++k) {
    const bool name_slot = (r.second - 1 - k) % 2 == 0;
    if (name_slot ? t[k].kind != Kind::Ident : !is(t[k], "::")) return std::nullopt;
  }
  return t[r.second - 1].text;
}

struct Function {
  std::string name;
  std::vector<std::string> params;
  std::size_t body = 0;  // index of its "{"
};

struct Call {
  std::string callee;
  std::vector<Range> args;
  std::size_t at = 0;
  const Function* in = nullptr;  // the function whose body holds it
};

struct File {
  std::string name;
  Tokens tokens;
  std::vector<Function> functions;
  std::vector<Call> calls;
};

// Function definitions and calls of one file. A name followed by a bracketed list and "{" is
// a definition; one after a type (a name, "*", "&" or ">") a declaration; anything else a call.
void index_file(File& f) {
  const Tokens& t = f.tokens;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Kind::Ident || !is(t[i + 1], "(") || kKeywords.contains(t[i].text)) continue;
    const std::size_t close = closing(t, i + 1);
    if (close >= t.size()) continue;
    std::size_t after = close + 1;
    while (after < t.size() && t[after].kind == Kind::Ident && kQualifiers.contains(t[after].text)) ++after;
    const auto args = arguments(t, i + 1, close);
    if (after < t.size() && is(t[after], "{")) {
      Function fn{t[i].text, {}, after};
      for (const Range& a : args) {
        std::size_t end = a.first;
        while (end < a.second && !is(t[end], "=")) ++end;  // a default value is no name
        fn.params.push_back(end > a.first && t[end - 1].kind == Kind::Ident ? t[end - 1].text : "");
      }
      f.functions.push_back(std::move(fn));
      continue;
    }
    std::size_t before = i;
    while (before >= 2 && is(t[before - 1], "::") && t[before - 2].kind == Kind::Ident) before -= 2;
    if (before >= 1 && is(t[before - 1], "::")) --before;
    if (before >= 1) {
      const Token& p = t[before - 1];
      const bool after_type = (p.kind == Kind::Ident && p.text != "return" && p.text != "else" && p.text != "case") ||
                              is(p, "*") || is(p, "&") || is(p, ">");
      if (after_type) continue;
    }
    f.calls.push_back({t[i].text, args, i, nullptr});
  }
  for (Call& c : f.calls) {
    for (const Function& fn : f.functions)
      if (fn.body < c.at) c.in = &fn;
  }
}

// NAME = "literal" (also NAME[] = "literal"), in any file: the constants a name may stand for.
std::map<std::string, std::set<std::string>> constants_of(const std::vector<File>& files) {
  std::map<std::string, std::set<std::string>> constants;
  for (const File& f : files) {
    const Tokens& t = f.tokens;
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
      if (t[i].kind != Kind::Ident) continue;
      std::size_t k = i + 1;
      if (is(t[k], "[") && k + 1 < t.size() && is(t[k + 1], "]")) k += 2;
      if (k + 1 < t.size() && is(t[k], "=") && t[k + 1].kind == Kind::String) constants[t[i].text].insert(t[k + 1].text);
    }
  }
  return constants;
}

// The literals of "for (... name : {"A", "B"})" in the file, when `name` is such a variable.
std::optional<std::vector<std::string>> loop_literals(const Tokens& t, const std::string& name, std::size_t before) {
  for (std::size_t i = 0; i + 3 < before; ++i) {
    if (t[i].kind != Kind::Ident || t[i].text != name || !is(t[i + 1], ":") || !is(t[i + 2], "{")) continue;
    std::vector<std::string> literals;
    std::size_t k = i + 3;
    for (; k < t.size() && t[k].kind == Kind::String; k += 2) {
      literals.push_back(t[k].text);
      if (k + 1 >= t.size() || !is(t[k + 1], ",")) {
        ++k;
        break;
      }
    }
    if (!literals.empty() && k < t.size() && is(t[k], "}")) return literals;
  }
  return std::nullopt;
}

std::optional<std::size_t> param_index(const Function* fn, const std::string& name) {
  if (fn == nullptr) return std::nullopt;
  for (std::size_t p = 0; p < fn->params.size(); ++p)
    if (fn->params[p] == name) return p;
  return std::nullopt;
}

}  // namespace

Scan scan_sources(const std::vector<Source>& sources) {
  std::vector<File> files;
  files.reserve(sources.size());
  for (const Source& s : sources) files.push_back({s.name, tokenize(s.text), {}, {}});
  for (File& f : files) index_file(f);
  const auto constants = constants_of(files);

  // The readers and the argument that names the variable; a function that hands one of its
  // parameters to a reader in that place is a reader too.
  std::map<std::string, std::size_t> readers = {{"getenv", 0}, {"secure_getenv", 0}};
  for (bool grew = true; grew;) {
    grew = false;
    for (const File& f : files) {
      for (const Call& c : f.calls) {
        const auto reader = readers.find(c.callee);
        if (reader == readers.end() || reader->second >= c.args.size()) continue;
        const auto name = plain_name(f.tokens, c.args[reader->second]);
        if (!name) continue;
        const auto p = param_index(c.in, *name);
        if (p && !readers.contains(c.in->name)) {
          readers[c.in->name] = *p;
          grew = true;
        }
      }
    }
  }

  Scan scan;
  for (const File& f : files) {
    for (const Call& c : f.calls) {
      const auto reader = readers.find(c.callee);
      if (reader == readers.end()) continue;
      const std::string where = f.name + ":" + std::to_string(f.tokens[c.at].line);
      if (reader->second >= c.args.size()) {
        scan.unresolved.push_back(where + ": " + c.callee + "()");
        continue;
      }
      const Range arg = c.args[reader->second];
      if (arg.second - arg.first == 1 && f.tokens[arg.first].kind == Kind::String) {
        scan.reads.push_back({f.tokens[arg.first].text, where});
        continue;
      }
      const auto name = plain_name(f.tokens, arg);
      if (name && param_index(c.in, *name)) continue;  // a reader passing its parameter on
      if (name) {
        if (const auto constant = constants.find(*name); constant != constants.end() && constant->second.size() == 1) {
          scan.reads.push_back({*constant->second.begin(), where});
          continue;
        }
        if (const auto literals = loop_literals(f.tokens, *name, c.at)) {
          for (const std::string& l : *literals) scan.reads.push_back({l, where});
          continue;
        }
      }
      scan.unresolved.push_back(where + ": " + c.callee + "(" + text_of(f.tokens, arg) + ")");
    }
  }
  return scan;
}

std::expected<std::vector<Source>, std::string> read_source_list(const std::filesystem::path& list_file) {
  std::ifstream list(list_file);
  if (!list) return std::unexpected("cannot read " + list_file.string());
  std::vector<Source> sources;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path + ", named in " + list_file.string());
    std::ostringstream text;
    text << in.rdbuf();
    sources.push_back({path, text.str()});
  }
  return sources;
}

}  // namespace env_scan
