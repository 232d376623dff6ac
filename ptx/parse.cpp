// PTX text to a Module: directives, variables, entries, and each
// instruction decoded (opcode, modifiers, operands) so that nothing the
// interpreter cannot execute gets past this point.
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "ir.h"

namespace ptx {

// Entry keeps its code as Instructions, and ir.h, which itself includes ptx.h, is what completes
// that type. The defaulted members are generated here because destroying or moving the code needs
// the complete Instruction.
Entry::Entry() = default;
Entry::~Entry() = default;
Entry::Entry(Entry &&) noexcept = default;
Entry &Entry::operator=(Entry &&) noexcept = default;

// The first entry with a matching name wins. The reference points into the entries vector, so it
// holds only while the module lives and that vector is left unchanged. An unknown name throws,
// whereas variable() answers it with a null pointer.
const Entry &Module::entry(const std::string &name) const {
  for (const Entry &e : entries)
    if (e.name == name) return e;
  throw Error("PTX module has no entry " + name);
}

const Variable *Module::variable(const std::string &name) const {
  for (const Variable &v : variables)
    if (v.name == name) return &v;
  // A missing variable is an ordinary result here, so callers must test the pointer before they
  // use it.
  return nullptr;
}

namespace {

// Messages quote at most this much of a statement (an initialiser may be
// thousands of characters long).
constexpr std::size_t kQuote = 120;

// The parser's checks report through here, which puts a line number on each message. The
// [[noreturn]] matters to operand(), whose last statement is a call to this function rather than a
// return.
[[noreturn]] void fail(int line, const std::string &what) {
  const std::string quoted = what.size() > kQuote ? what.substr(0, kQuote) + " ..." : what;
  throw Error("PTX line " + std::to_string(line) + ": " + quoted);
}

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes above 127 have where char is signed. A string of blanks lets b reach e and gives an
// empty result.
std::string trim(const std::string &s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Separators inside brackets do not count, so "%r1, {%r2, %r3}" split at commas gives two pieces,
// the second being the whole braced list. Pieces come back trimmed.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Blank input gives no pieces at all, which lets an instruction without operands have an empty
  // list. After a separator the last piece is kept even when empty, so "a," gives "a" and "", and
  // the caller can reject the missing item.
  if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
  return out;
}

// A run of white space acts as one separator, so no returned word is empty. entry_header() depends
// on that when it reads the first character of each word.
std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Returns false, leaving out untouched, for text that is not wholly an integer. Callers rely on
// the full match to catch stray characters, since a digit not below the base ends the parse.
bool parse_integer(const std::string &text, std::uint64_t &out) {
  std::string t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t = t.substr(1);
  }
  // One unsigned suffix is dropped before the base is chosen, so "0U" is read as "0". The empty
  // check that follows also rejects a bare sign or a lone "U".
  if (!t.empty() && t.back() == 'U') t.pop_back();
  if (t.empty()) return false;
  int base = 10;
  std::size_t at = 0;
  // The C prefixes choose the base: "0x1F" is 31 and "010" is 8, while "08" fails because 8 is not
  // an octal digit. A single "0" stays decimal, and "0x" without digits falls to the octal case
  // and fails at the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    at = 1;
  }
  std::uint64_t v = 0;
  for (; at < t.size(); ++at) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[at])));
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                                                       : 99;
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // Negative values are stored in two's complement over 64 bits, so "-8" becomes 2^64 - 8 and
  // adding it to an address wraps round to a subtraction.
  out = negative ? 0 - v : v;
  return true;
}

// Takes the name without its dot. Bit types such as b32 come out the same as u32, so later stages
// cannot tell the two apart. Floating-point types are absent from the table and so are refused by
// each caller.
bool parse_type(const std::string &t, Type &out) {
  static const std::map<std::string, Type> types = {
      {"pred", {1, false}}, {"b8", {8, false}},  {"b16", {16, false}}, {"b32", {32, false}},
      {"b64", {64, false}}, {"u8", {8, false}},  {"u16", {16, false}}, {"u32", {32, false}},
      {"u64", {64, false}}, {"s8", {8, true}},   {"s16", {16, true}},  {"s32", {32, true}},
      {"s64", {64, true}}};
  const auto it = types.find(t);
  if (it == types.end()) return false;
  out = it->second;
  return true;
}

// One instruction being decoded: its opcode split into name and modifiers,
// its operand texts, and the checks all forms share.
struct Decoding {
  Instruction ins;
  std::string statement, name, args;
  // mods holds the modifiers in written order without their dots: ld.global.nc.u32 gives the name
  // ld and the mods global, nc, u32. Decoders remove or check off what they understand, so that a
  // leftover can be reported as unsupported.
  std::vector<std::string> mods, ops;

  [[noreturn]] void unsupported(const std::string &what) const {
    fail(ins.line, what + " in: " + statement);
  }
  // The last modifier is the type for every instruction that has one.
  void take_type(Type &t) {
    // The type is read from the back and then removed, so a second call reaches the modifier
    // before it. cvt uses this to read its two types.
    if (mods.empty() || !parse_type(mods.back(), t)) unsupported("missing or unsupported type");
    mods.pop_back();
  }
  void no_more() const {
    if (!mods.empty()) unsupported("unsupported modifier ." + mods[0]);
  }
  // Must run before operands are picked by index. register_operands() does no count check of its
  // own and relies on the one made in compute_instruction().
  void want(std::size_t n) const {
    if (ops.size() != n) unsupported("expected " + std::to_string(n) + " operands");
  }
};

// Module-level and entry-level state while parsing.
class Parser {
 public:
  explicit Parser(const std::string &text) : text_(text) {}
  Module run();

 private:
  // Cursor over the text.
  void skip_space();
  bool at_end() { return pos_ >= text_.size(); }
  // Gives the line number for a position. Calls must come with positions that do not go backwards,
  // because the count is never rewound.
  int line_at(std::size_t pos);
  std::string until(char end, int line);

  bool line_directive();
  void directive(const std::string &statement, int line);
  void variable(const std::vector<std::string> &w, const std::string &statement, int line);
  void entry_header(int line);
  void entry_body();
  void declare_registers(const std::string &statement, int line);
  Instruction instruction(const std::string &statement, int line);
  void memory_instruction(Decoding &d);
  void compute_instruction(Decoding &d);
  void register_operands(Decoding &d);
  unsigned bits_of(int reg) const { return entry_->register_bits[static_cast<std::size_t>(reg)]; }
  Operand operand(const std::string &text, int line, Instruction &ins);
  int reg(const std::string &name, int line);
  void check_space(Instruction &ins, const std::string &space, int line);

  // Only a reference is held, so the text must outlive the parser.
  const std::string &text_;
  std::size_t pos_ = 0;
  std::size_t line_pos_ = 0;
  int line_ = 1;
  Module module_;
  // Points at the entry being parsed and is null between entries; line_directive() uses that to
  // refuse module directives inside a body. It points into module_.entries, so no entry may be
  // added while it is in use.
  Entry *entry_ = nullptr;
  // Registers of the current entry: exact names, and %prefix<N> ranges.
  std::map<std::string, int> reg_names_;
  std::map<std::string, std::pair<int, int>> reg_ranges_;  // prefix -> first, count
  // Each label maps to the index of the instruction after it. Branches may name labels that come
  // later, so they are collected in branches_ and resolved at the end of the body.
  std::map<std::string, int> labels_;
  std::vector<std::pair<int, std::string>> branches_;  // instruction, label
};

void Parser::skip_space() {
  while (!at_end()) {
    if (std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    } else if (text_.compare(pos_, 2, "//") == 0) {
      while (!at_end() && text_[pos_] != '\n') ++pos_;
    } else if (text_.compare(pos_, 2, "/*") == 0) {
      const std::size_t end = text_.find("*/", pos_ + 2);
      if (end == std::string::npos) fail(line_at(pos_), "unterminated comment");
      pos_ = end + 2;
    } else {
      return;
    }
  }
}

// line_pos_ remembers how far newlines have been counted, so a whole parse scans the text once for
// line numbers instead of once per statement.
int Parser::line_at(std::size_t pos) {
  // Lines are counted incrementally: positions only move forward.
  for (; line_pos_ < pos && line_pos_ < text_.size(); ++line_pos_)
    if (text_[line_pos_] == '\n') ++line_;
  return line_;
}

// Reads up to (not including) |end|, skipping comments; the cursor ends
// after |end|.
std::string Parser::until(char end, int line) {
  std::string out;
  while (true) {
    // The line reported is the one the caller passed, where the statement began, because the
    // cursor is by now at the end of the text.
    if (at_end()) fail(line, std::string("missing '") + end + "'");
    if (text_.compare(pos_, 2, "//") == 0 || text_.compare(pos_, 2, "/*") == 0) {
      skip_space();
      out += ' ';
      continue;
    }
    const char c = text_[pos_++];
    if (c == end) return out;
    out += c;
  }
}

Module Parser::run() {
  while (true) {
    skip_space();
    if (at_end()) break;
    // Directives that end at the end of their line.
    if (line_directive()) continue;
    const int line = line_at(pos_);
    // An entry header has no ';' before its body.
    const std::size_t semi = text_.find(';', pos_);
    // An entry is recognised when ".entry" comes before the next semicolon. This finds it behind
    // attributes such as .visible, while a variable declared ahead of an entry ends at its own ';'
    // first and is handled as a directive.
    const std::size_t entry = text_.find(".entry", pos_);
    if (entry != std::string::npos && (semi == std::string::npos || entry < semi)) {
      entry_header(line);
      continue;
    }
    const std::size_t func = text_.find(".func", pos_);
    if (func != std::string::npos && (semi == std::string::npos || func < semi))
      fail(line, "device functions (.func) are not supported");
    directive(trim(until(';', line)), line);
  }
  if (module_.version.empty()) fail(1, "no .version directive");
  if (module_.target.empty()) fail(1, "no .target directive");
  // module_ is a member, so the return would not move it without the explicit std::move. The
  // parser is finished after this.
  return std::move(module_);
}

// .version, .target, .address_size and the debug directives .file and .loc
// take the rest of their line and no ';'.
bool Parser::line_directive() {
  static const char *const names[] = {".version", ".target", ".address_size", ".file", ".loc"};
  for (const char *name : names) {
    const std::size_t n = std::strlen(name);
    // White space must follow the name, so a longer directive that merely begins with one of these
    // names is not matched.
    if (text_.compare(pos_, n, name) != 0 || pos_ + n >= text_.size() ||
        !std::isspace(static_cast<unsigned char>(text_[pos_ + n])))
      continue;
    const int line = line_at(pos_);
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    std::string statement = trim(text_.substr(pos_, end - pos_));
    const std::size_t comment = statement.find("//");
    if (comment != std::string::npos) statement = trim(statement.substr(0, comment));
    if (!statement.empty() && statement.back() == ';') statement.pop_back();
    // The cursor stops on the newline rather than after it; the next skip_space() passes over it.
    pos_ = end;
    if (std::strcmp(name, ".file") == 0 || std::strcmp(name, ".loc") == 0) return true;
    // .file and .loc have already returned, so they are accepted and ignored in entry bodies as
    // well. The remaining three set module state and are refused there.
    if (entry_) fail(line, std::string(name) + " inside an entry");
    directive(statement, line);
    return true;
  }
  return false;
}

void Parser::directive(const std::string &statement, int line) {
  const std::vector<std::string> w = words(statement);
  if (w.empty()) fail(line, "empty statement");
  if (w[0] == ".version" && w.size() == 2) {
    module_.version = w[1];
  } else if (w[0] == ".target" && w.size() >= 2) {
    module_.target = w[1];
  } else if (w[0] == ".address_size" && w.size() == 2) {
    std::uint64_t v = 0;
    if (!parse_integer(w[1], v) || (v != 32 && v != 64)) fail(line, "bad .address_size");
    if (v != 64) fail(line, "only 64-bit addresses are supported");
    module_.address_size = 64;
  } else {
    // Everything else is tried as a variable, which makes variable() the place where unknown
    // directives are reported, including a .version with the wrong number of words.
    variable(w, statement, line);
  }
}

void Parser::variable(const std::vector<std::string> &w, const std::string &statement, int line) {
  Variable v;
  v.line = line;
  std::size_t i = 0;
  while (i < w.size() && (w[i] == ".visible" || w[i] == ".extern" || w[i] == ".weak")) ++i;
  static const std::set<std::string> spaces = {".global", ".shared", ".local", ".const"};
  if (i >= w.size() || !spaces.count(w[i])) fail(line, "unknown directive: " + statement);
  // The space is stored without its dot. Declarations in .shared, .local and .const are accepted
  // here, but operand() refuses an instruction that names such a variable.
  v.space = w[i++].substr(1);
  if (i + 1 < w.size() && w[i] == ".align") {
    std::uint64_t a = 0;
    // a & (a - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0,
    // while 6 & 5 is 4. Zero would pass that test and is excluded separately.
    if (!parse_integer(w[i + 1], a) || a == 0 || (a & (a - 1))) fail(line, "bad .align");
    v.align = static_cast<unsigned>(a);
    i += 2;
  }
  Type t;
  if (i >= w.size() || w[i].empty() || w[i][0] != '.' || !parse_type(w[i].substr(1), t) ||
      t.bits < 8)
    fail(line, "unsupported variable type in: " + statement);
  ++i;
  // The rest: name, optional [count], optional = initialiser.
  std::string rest;
  // The declaration was cut at white space, so its tail is joined again before the name, count and
  // initialiser are separated by their punctuation. This makes "t [ 4 ]" and "t[4]" equivalent.
  for (; i < w.size(); ++i) rest += w[i] + " ";
  const std::size_t eq = rest.find('=');
  std::string decl = trim(rest.substr(0, eq));
  std::uint64_t count = 1;
  const std::size_t br = decl.find('[');
  if (br != std::string::npos) {
    const std::size_t close = decl.find(']', br);
    if (close == std::string::npos || !parse_integer(decl.substr(br + 1, close - br - 1), count))
      fail(line, "bad array size in: " + statement);
    if (trim(decl.substr(close + 1)) != "") fail(line, "multi-dimensional arrays are not supported");
    decl = trim(decl.substr(0, br));
  }
  v.name = decl;
  if (v.name.empty()) fail(line, "variable without a name");
  const std::uint64_t elem = t.bits / 8;
  v.size = count * elem;
  // Storage starts as zeros, so elements without an initialiser stay zero. The later check on
  // values.size() keeps the writes below inside this buffer.
  v.init.assign(v.size, 0);
  if (eq != std::string::npos) {
    std::string init = trim(rest.substr(eq + 1));
    if (init.size() >= 2 && init.front() == '{' && init.back() == '}')
      init = init.substr(1, init.size() - 2);
    const std::vector<std::string> values = split(init, ',');
    if (values.size() > count)
      fail(line, v.name + ": " + std::to_string(values.size()) + " initialisers for " +
                     std::to_string(count) + " elements");
    for (std::size_t k = 0; k < values.size(); ++k) {
      std::uint64_t x = 0;
      if (!parse_integer(values[k], x)) fail(line, v.name + ": bad initialiser " + values[k]);
      // Bytes are stored lowest first: a .u32 value 0x01020304 becomes 04 03 02 01. An element has
      // at most 8 bytes, so the shift stays at 56 or less. Higher bits of a value too wide for its
      // element are dropped.
      for (std::uint64_t b = 0; b < elem; ++b)
        v.init[k * elem + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    v.initialised = true;
  }
  module_.variables.push_back(std::move(v));
}

// Consumes the text in order, up to '(' for the name, ')' for the parameters and '{' for the
// tuning directives, then hands over to entry_body() with the opening brace already read.
void Parser::entry_header(int line) {
  const std::string header = until('(', line);
  const std::vector<std::string> w = words(header);
  if (w.size() < 2 || w[w.size() - 2] != ".entry") fail(line, "bad entry header: " + header);
  for (std::size_t i = 0; i + 2 < w.size(); ++i)
    if (w[i] != ".visible" && w[i] != ".weak" && w[i] != ".extern")
      fail(line, "unknown entry attribute " + w[i]);
  module_.entries.emplace_back();
  entry_ = &module_.entries.back();
  entry_->name = w.back();
  entry_->line = line;
  // Register names and labels belong to one entry, so the tables start empty for each; otherwise a
  // name from the previous entry would resolve to an index in the wrong register list.
  reg_names_.clear();
  reg_ranges_.clear();
  labels_.clear();
  branches_.clear();

  const std::string params = until(')', line);
  std::uint64_t offset = 0;
  for (const std::string &p : split(params, ',')) {
    if (p.empty()) continue;
    const std::vector<std::string> pw = words(p);
    Param param;
    std::size_t i = 0;
    if (pw.empty() || pw[i++] != ".param") fail(line, "bad parameter: " + p);
    if (i + 1 < pw.size() && pw[i] == ".align") {
      std::uint64_t a = 0;
      if (!parse_integer(pw[i + 1], a) || a == 0 || (a & (a - 1))) fail(line, "bad .align in " + p);
      param.align = static_cast<unsigned>(a);
      i += 2;
    }
    Type t;
    if (i >= pw.size() || pw[i].empty() || !parse_type(pw[i].substr(1), t) || t.bits < 8)
      fail(line, "unsupported parameter type in: " + p);
    ++i;
    if (i + 1 != pw.size()) fail(line, "bad parameter: " + p);
    std::string name = pw[i];
    std::uint64_t count = 1;
    const std::size_t br = name.find('[');
    if (br != std::string::npos) {
      if (name.back() != ']' || !parse_integer(name.substr(br + 1, name.size() - br - 2), count))
        fail(line, "bad parameter array: " + p);
      name = name.substr(0, br);
    } else if (param.align == 1) {
      // A scalar whose alignment is still 1 gets its own size as alignment, so a .u64 is placed at
      // a multiple of 8.
      param.align = t.bits / 8;
    }
    param.name = name;
    param.size = count * (t.bits / 8);
    // Rounds the offset up to the alignment. After a .u32 at 0 the offset is 4, and a .u64 then
    // goes to (4 + 7) / 8 * 8 = 8.
    offset = (offset + param.align - 1) / param.align * param.align;
    param.offset = offset;
    offset += param.size;
    entry_->params.push_back(param);
  }
  // The total ends at the last parameter's final byte with no padding after it: a .u64 followed by
  // a .u32 takes 12 bytes.
  entry_->param_bytes = offset;
  // Performance directives (.maxntid, .reqntid, ...) up to the body.
  const std::string tuning = until('{', line);
  // Only words that begin with a dot are checked, so the numbers that belong to these directives
  // pass through. The accepted directives have no effect on the module.
  for (const std::string &t : words(tuning))
    if (t[0] == '.' && t != ".maxntid" && t != ".reqntid" && t != ".minnctapersm" &&
        t != ".maxnreg" && t != ".noreturn")
      fail(line, "unknown entry directive " + t);
  entry_body();
}

void Parser::entry_body() {
  // The entry's own brace was consumed by entry_header(), hence the start at 1. Inner blocks only
  // change the depth; their registers and labels go into the same tables as the rest of the entry.
  int depth = 1;
  while (true) {
    skip_space();
    if (at_end()) fail(entry_->line, "entry " + entry_->name + " has no closing '}'");
    const int line = line_at(pos_);
    const char c = text_[pos_];
    if (c == '}') {
      ++pos_;
      if (--depth == 0) break;
      continue;
    }
    if (c == '{') {
      ++pos_;
      ++depth;
      continue;
    }
    // A label: an identifier directly followed by ':'.
    std::size_t e = pos_;
    // Labels are looked for before statements because they have no ';' and would otherwise be
    // joined to the next instruction. A directive starts with '.', which is outside this character
    // set, so the scan stops at once.
    while (e < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[e])) || text_[e] == '_' || text_[e] == '$'))
      ++e;
    if (e > pos_ && e < text_.size() && text_[e] == ':') {
      const std::string label = text_.substr(pos_, e - pos_);
      if (labels_.count(label)) fail(line, "label " + label + " defined twice");
      // The label stands for the next instruction to be added. One placed just before the closing
      // brace therefore gets an index equal to the length of the code, one past the last
      // instruction.
      labels_[label] = static_cast<int>(entry_->code.size());
      pos_ = e + 1;
      continue;
    }
    if (line_directive()) continue;
    const std::string statement = trim(until(';', line));
    if (statement.rfind(".reg", 0) == 0) {
      declare_registers(statement, line);
    } else if (statement.rfind(".pragma", 0) == 0) {
      // Hints change nothing.
    } else if (statement[0] == '.') {
      fail(line, "unsupported directive in an entry: " + statement);
    } else {
      entry_->code.push_back(instruction(statement, line));
    }
  }
  // Targets are filled in only now, when all labels of the entry are known, so forward and
  // backward branches are handled alike.
  for (const auto &[index, label] : branches_) {
    const auto it = labels_.find(label);
    if (it == labels_.end())
      fail(entry_->code[static_cast<std::size_t>(index)].line, "unknown label " + label);
    entry_->code[static_cast<std::size_t>(index)].target = it->second;
  }
  entry_ = nullptr;
}

// Adds registers to register_bits and register_names in step, so one index serves both. A
// register's number is its position in declaration order across all types.
void Parser::declare_registers(const std::string &statement, int line) {
  const std::vector<std::string> w = words(statement);
  Type t;
  if (w.size() < 3 || w[1].empty() || !parse_type(w[1].substr(1), t))
    fail(line, "unsupported register declaration: " + statement);
  std::string names;
  for (std::size_t i = 2; i < w.size(); ++i) names += w[i];
  for (const std::string &n : split(names, ',')) {
    const std::size_t lt = n.find('<');
    auto &bits = entry_->register_bits;
    if (lt != std::string::npos) {
      std::uint64_t count = 0;
      // The cap keeps one declaration from asking for an enormous allocation and keeps the count
      // within int for the casts below.
      if (n.back() != '>' || !parse_integer(n.substr(lt + 1, n.size() - lt - 2), count) ||
          count > 1000000)
        fail(line, "bad register range " + n);
      // Only the prefix and its span are stored. If two registers exist already, "%r<5>" records
      // first 2 and count 5, so %r0 to %r4 have indices 2 to 6.
      reg_ranges_[n.substr(0, lt)] = {static_cast<int>(bits.size()), static_cast<int>(count)};
      bits.insert(bits.end(), count, t.bits);
      for (std::uint64_t k = 0; k < count; ++k)
        entry_->register_names.push_back(n.substr(0, lt) + std::to_string(k));
    } else {
      if (n.empty() || n[0] != '%') fail(line, "bad register name " + n);
      reg_names_[n] = static_cast<int>(bits.size());
      bits.push_back(t.bits);
      entry_->register_names.push_back(n);
    }
  }
}

// Turns a register name into its index in the entry. Exact names are tried first, so a register
// declared singly takes precedence over a range that would also cover its name.
int Parser::reg(const std::string &name, int line) {
  const auto exact = reg_names_.find(name);
  if (exact != reg_names_.end()) return exact->second;
  // Walks back over the trailing digits to separate prefix and number: "%rd12" gives "%rd" and 12.
  // A name without digits cannot belong to a range, and the number must be below the declared
  // count.
  std::size_t d = name.size();
  while (d > 0 && std::isdigit(static_cast<unsigned char>(name[d - 1]))) --d;
  const auto range = reg_ranges_.find(name.substr(0, d));
  std::uint64_t index = 0;
  if (d == name.size() || range == reg_ranges_.end() || !parse_integer(name.substr(d), index) ||
      index >= static_cast<std::uint64_t>(range->second.second))
    fail(line, "undeclared register " + name);
  return range->second.first + static_cast<int>(index);
}

// Decodes one operand by its first character. ins is read only for its state space, which decides
// whether a bracketed name is a parameter or a variable, so the space must be set before this is
// called.
Operand Parser::operand(const std::string &text, int line, Instruction &ins) {
  Operand o;
  if (text.empty()) fail(line, "missing operand");
  if (text[0] == '[') {
    if (text.back() != ']') fail(line, "bad address " + text);
    o.kind = Operand::Address;
    std::string inner = trim(text.substr(1, text.size() - 2));
    std::string base = inner, offset;
    // The search starts at 1 so that a leading sign is not taken as the separator. For "[%rd1-8]"
    // the minus stays with the offset and gives -8; for "[%rd1+8]" the plus is dropped.
    // "[%rd1+-8]" also gives -8.
    const std::size_t plus = inner.find_first_of("+-", 1);
    if (plus != std::string::npos) {
      base = trim(inner.substr(0, plus));
      offset = trim(inner.substr(plus + (inner[plus] == '+' ? 1 : 0)));
      if (!parse_integer(offset, o.imm)) fail(line, "bad address offset in " + text);
    }
    if (base.empty()) fail(line, "bad address " + text);
    if (base[0] == '%') {
      o.reg = reg(base, line);
      // Only 64-bit addressing is accepted by .address_size, so a narrower base register cannot
      // hold an address.
      if (bits_of(o.reg) != 64)
        fail(line, "address register " + base + " is not 64-bit");
    } else if (ins.space == Space::Param) {
      for (std::size_t i = 0; i < entry_->params.size(); ++i)
        if (entry_->params[i].name == base) o.param = static_cast<int>(i);
      if (o.param < 0) fail(line, "unknown parameter " + base);
    } else {
      for (std::size_t i = 0; i < module_.variables.size(); ++i)
        if (module_.variables[i].name == base) o.symbol = static_cast<int>(i);
      if (o.symbol < 0) fail(line, "unknown variable " + base);
      if (module_.variables[static_cast<std::size_t>(o.symbol)].space != "global")
        fail(line, "unsupported state space ." +
                       module_.variables[static_cast<std::size_t>(o.symbol)].space + " of " + base);
    }
    return o;
  }
  if (text[0] == '%') {
    static const char *specials[] = {"%tid", "%ntid", "%ctaid", "%nctaid"};
    for (int s = 0; s < 4; ++s) {
      const std::string prefix = std::string(specials[s]) + ".";
      if (text.rfind(prefix, 0) == 0 && text.size() == prefix.size() + 1 &&
          std::strchr("xyz", text.back())) {
        o.kind = Operand::Sreg;
        // Each special register takes three consecutive numbers, matching the Special enum:
        // %ntid.y is 1 * 3 + 1 = 4, which is kNtid + 1.
        o.sreg = s * 3 + (text.back() - 'x');
        return o;
      }
    }
    o.kind = Operand::Reg;
    o.reg = reg(text, line);
    return o;
  }
  if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-') {
    // Hexadecimal floats such as 0f3F800000 begin with a digit, so they would reach the integer
    // parser. Testing the second character gives them a message of their own.
    if (text.size() > 1 && (text[1] == 'f' || text[1] == 'd' || text[1] == 'F' || text[1] == 'D'))
      fail(line, "floating-point immediates are not supported: " + text);
    o.kind = Operand::Imm;
    if (!parse_integer(text, o.imm)) fail(line, "bad immediate " + text);
    return o;
  }
  // A bare name can only be a variable here. Branch labels do not come this way, because
  // instruction() takes them directly from the operand text.
  for (std::size_t i = 0; i < module_.variables.size(); ++i)
    if (module_.variables[i].name == text) {
      if (module_.variables[i].space != "global")
        fail(line, "unsupported state space ." + module_.variables[i].space + " of " + text);
      o.kind = Operand::Symbol;
      o.symbol = static_cast<int>(i);
      return o;
    }
  fail(line, "unknown operand " + text);
}

void Parser::check_space(Instruction &ins, const std::string &space, int line) {
  if (space == "global") ins.space = Space::Global;
  else if (space == "param") ins.space = Space::Param;
  else fail(line, "unsupported state space ." + space);
}

// Splits a statement into guard, opcode, modifiers and operands, then passes it to the decoder for
// its form. The caller appends the result to the code; until then code.size() is this
// instruction's own index.
Instruction Parser::instruction(const std::string &statement, int line) {
  Decoding d;
  d.statement = statement;
  d.ins.line = line;
  d.ins.text = statement;
  std::string s = statement;
  if (s[0] == '@') {
    const std::size_t sp = s.find_first_of(" \t");
    if (sp == std::string::npos) d.unsupported("bad guard");
    // For "@!%p1 bra L" the guard text is "!%p1": the mark sets guard_negated and "%p1" is looked
    // up. The statement is then cut so that the rest is decoded as if it had no guard.
    std::string g = s.substr(1, sp - 1);
    if (!g.empty() && g[0] == '!') {
      d.ins.guard_negated = true;
      g = g.substr(1);
    }
    d.ins.guard = reg(g, line);
    if (bits_of(d.ins.guard) != 1) d.unsupported("guard " + g + " is not a predicate");
    s = trim(s.substr(sp));
  }
  const std::size_t sp = s.find_first_of(" \t");
  // The first piece is the opcode itself and is moved out of the list, leaving just the modifiers.
  d.mods = split(s.substr(0, sp), '.');
  d.name = d.mods[0];
  d.mods.erase(d.mods.begin());
  d.args = sp == std::string::npos ? "" : trim(s.substr(sp));
  d.ops = split(d.args, ',');

  if (d.name == "ld" || d.name == "st") {
    memory_instruction(d);
  } else if (d.name == "bra") {
    d.ins.op = Op::Bra;
    if (!d.mods.empty() && d.mods[0] == "uni") d.mods.erase(d.mods.begin());
    d.no_more();
    d.want(1);
    // The label may not be defined yet, so the branch is noted by its coming index and
    // entry_body() sets the target.
    branches_.emplace_back(static_cast<int>(entry_->code.size()), d.ops[0]);
  } else if (d.name == "ret" || d.name == "exit") {
    d.ins.op = Op::Ret;
    d.no_more();
    if (!d.args.empty()) d.unsupported("unexpected operands");
  } else {
    // The order matters: compute_instruction() sets the op and checks the operand count, and
    // register_operands() depends on both.
    compute_instruction(d);
    register_operands(d);
  }
  return d.ins;
}

// ld and st: a state space, cache hints, a vector width, a type; an address
// and one register (or a braced list of them) or, for st, immediates.
void Parser::memory_instruction(Decoding &d) {
  Instruction &ins = d.ins;
  ins.op = d.name == "ld" ? Op::Ld : Op::St;
  d.take_type(ins.type);
  if (ins.type.bits < 8) d.unsupported("unsupported type");
  if (d.mods.empty()) d.unsupported("missing state space");
  // The space must come directly after the opcode. It is set here, ahead of the operand() calls
  // below, because they use it to resolve a bracketed name.
  check_space(ins, d.mods[0], ins.line);
  std::size_t lanes = 1;
  for (std::size_t i = 1; i < d.mods.size(); ++i) {
    const std::string &m = d.mods[i];
    // The hint is recorded only for loads from global memory. In any other combination it matches
    // none of the cases below and is refused.
    if (m == "nc" && ins.op == Op::Ld && ins.space == Space::Global) {
      ins.read_only = true;
      continue;
    }
    if (m == "ca" || m == "cg" || m == "cs" || m == "lu" || m == "cv" || m == "wb" || m == "wt")
      continue;  // cache hints
    if (m == "v2" || m == "v4") {
      lanes = m == "v2" ? 2 : 4;
      continue;
    }
    d.unsupported("unsupported modifier ." + m);
  }
  d.want(2);
  const std::string &value = ins.op == Op::Ld ? d.ops[0] : d.ops[1];
  const std::string &address = ins.op == Op::Ld ? d.ops[1] : d.ops[0];
  // The address goes first in src for both forms, although ld writes it second. A load then puts
  // its registers in dst, and a store appends its values, so st.global.v2 ends with the address
  // and two values in src.
  ins.src.push_back(operand(address, ins.line, ins));
  if (ins.src[0].kind != Operand::Address) d.unsupported("expected an address");
  std::vector<Operand> values;
  if (!value.empty() && value[0] == '{') {
    if (value.back() != '}') d.unsupported("bad vector operand");
    for (const std::string &r : split(value.substr(1, value.size() - 2), ','))
      values.push_back(operand(r, ins.line, ins));
  } else {
    values.push_back(operand(value, ins.line, ins));
  }
  // lanes is 1 without .v2 or .v4, so a braced list of two needs .v2, and a .v4 with a single
  // register is refused.
  if (values.size() != lanes) d.unsupported("vector width does not match its operand");
  for (const Operand &v : values) {
    if (ins.op == Op::Ld && v.kind != Operand::Reg) d.unsupported("destination must be a register");
    if (ins.op == Op::St && v.kind != Operand::Reg && v.kind != Operand::Imm)
      d.unsupported("bad store value");
  }
  if (ins.op == Op::Ld) ins.dst = values;
  else ins.src.insert(ins.src.end(), values.begin(), values.end());
}

// The computing instructions: opcode, modifiers and type, and the operand
// count of each form.
void Parser::compute_instruction(Decoding &d) {
  Instruction &ins = d.ins;
  static const std::map<std::string, std::pair<Op, std::size_t>> bitwise = {
      {"add", {Op::Add, 3}}, {"sub", {Op::Sub, 3}},   {"and", {Op::And, 3}},   {"or", {Op::Or, 3}},
      {"xor", {Op::Xor, 3}}, {"not", {Op::Not, 2}},   {"shl", {Op::Shl, 3}},   {"shr", {Op::Shr, 3}},
      {"bfe", {Op::Bfe, 4}}, {"bfi", {Op::Bfi, 5}},   {"prmt", {Op::Prmt, 4}}, {"selp", {Op::Selp, 4}},
      {"mov", {Op::Mov, 2}}};
  // Carries: addc and subc take the carry flag in, .cc writes it.
  if (d.name == "addc" || d.name == "subc") {
    ins.carry_in = true;
    // With the last letter gone, addc and subc share the table rows of add and sub; carry_in keeps
    // the difference. The .cc test below then covers all four, so addc.cc both reads and writes
    // the flag.
    d.name.pop_back();
  }
  if ((d.name == "add" || d.name == "sub") && !d.mods.empty() && d.mods[0] == "cc") {
    ins.carry_out = true;
    d.mods.erase(d.mods.begin());
  }
  if (d.name == "cvta") {
    ins.op = Op::Cvta;
    d.take_type(ins.type);
    if (ins.type.bits != 64) d.unsupported("unsupported type");
    // Both cvta.to.global and cvta.global are accepted and decode to the same instruction, so the
    // direction is not kept.
    if (!d.mods.empty() && d.mods[0] == "to") d.mods.erase(d.mods.begin());
    if (d.mods.size() != 1) d.unsupported("bad cvta form");
    if (d.mods[0] != "global") d.unsupported("unsupported state space ." + d.mods[0]);
    d.mods.clear();
    d.want(2);
  } else if (d.name == "mul" || d.name == "mad") {
    d.take_type(ins.type);
    if (d.mods.size() != 1) d.unsupported("expected .lo, .hi or .wide");
    const bool mul = d.name == "mul";
    const std::string &m = d.mods[0];
    if (m == "lo") ins.op = mul ? Op::MulLo : Op::MadLo;
    else if (m == "hi") ins.op = mul ? Op::MulHi : Op::MadHi;
    else if (m == "wide") ins.op = mul ? Op::MulWide : Op::MadWide;
    else d.unsupported("unsupported modifier ." + m);
    // The wide form yields twice the source width, so 64-bit sources are excluded there. For .lo
    // and .hi, 16, 32 and 64 bits are accepted.
    if (ins.type.bits < 16 || (m == "wide" && ins.type.bits > 32)) d.unsupported("unsupported type");
    d.mods.clear();
    d.want(mul ? 3 : 4);
  } else if (d.name == "cvt") {
    ins.op = Op::Cvt;
    // The source type is written last and so is taken first: cvt.u64.u32 gives from = u32 and type
    // = u64.
    d.take_type(ins.from);
    d.take_type(ins.type);
    if (ins.from.bits < 8 || ins.type.bits < 8) d.unsupported("unsupported type");
    d.no_more();
    d.want(2);
  } else if (d.name == "setp") {
    ins.op = Op::Setp;
    d.take_type(ins.type);
    if (ins.type.bits < 16) d.unsupported("unsupported type");
    if (d.mods.size() != 1) d.unsupported("unsupported setp form");
    // lo, ls, hi and hs compare unsigned whatever the type.
    static const std::map<std::string, std::pair<Cmp, bool>> cmps = {
        {"eq", {Cmp::Eq, false}}, {"ne", {Cmp::Ne, false}}, {"lt", {Cmp::Lt, false}},
        {"le", {Cmp::Le, false}}, {"gt", {Cmp::Gt, false}}, {"ge", {Cmp::Ge, false}},
        {"lo", {Cmp::Lt, true}},  {"ls", {Cmp::Le, true}},  {"hi", {Cmp::Gt, true}},
        {"hs", {Cmp::Ge, true}}};
    const auto it = cmps.find(d.mods[0]);
    if (it == cmps.end()) d.unsupported("unsupported comparison ." + d.mods[0]);
    ins.cmp = it->second.first;
    // The signedness is overridden after the type was read, so setp.lo.s32 is stored as an
    // unsigned less-than and the interpreter needs no extra comparison kinds.
    if (it->second.second) ins.type.is_signed = false;
    d.mods.clear();
    d.want(3);
    if (d.ops[0].find('|') != std::string::npos) d.unsupported("unsupported second predicate");
  } else if (d.name == "shf") {
    ins.op = Op::Shf;
    d.take_type(ins.type);
    if (ins.type.bits != 32 || d.mods.size() != 2 || (d.mods[0] != "l" && d.mods[0] != "r") ||
        (d.mods[1] != "wrap" && d.mods[1] != "clamp"))
      d.unsupported("unsupported shf form");
    ins.left = d.mods[0] == "l";
    ins.wrap = d.mods[1] == "wrap";
    d.mods.clear();
    d.want(4);
  } else if (bitwise.count(d.name)) {
    const auto [op, operands] = bitwise.at(d.name);
    ins.op = op;
    d.take_type(ins.type);
    const unsigned w = ins.type.bits;
    const bool logical = op == Op::And || op == Op::Or || op == Op::Xor || op == Op::Not;
    // Predicates allow only the logical operations and mov, and 8-bit types only mov. prmt is
    // limited to 32 bits, bfe and bfi need at least 32, and the carry flag is kept to 32 and 64
    // bits.
    if ((w == 1 && !logical && op != Op::Mov) || (w == 8 && op != Op::Mov) ||
        (op == Op::Prmt && w != 32) || ((op == Op::Bfe || op == Op::Bfi) && w < 32) ||
        ((ins.carry_in || ins.carry_out) && w != 32 && w != 64))
      d.unsupported("unsupported type");
    d.no_more();
    // The count in the table includes the destination, so add has 3 and bfi has 5.
    d.want(operands);
  } else {
    d.unsupported("unsupported instruction " + d.name);
  }
}

// A destination register and source values (registers, immediates, special
// registers; a variable's address for mov), checked for what each op needs.
void Parser::register_operands(Decoding &d) {
  Instruction &ins = d.ins;
  ins.dst.push_back(operand(d.ops[0], ins.line, ins));
  if (ins.dst[0].kind != Operand::Reg) d.unsupported("destination must be a register");
  for (std::size_t i = 1; i < d.ops.size(); ++i) {
    ins.src.push_back(operand(d.ops[i], ins.line, ins));
    if (ins.src.back().kind == Operand::Address) d.unsupported("unexpected address operand");
    if (ins.src.back().kind == Operand::Symbol && ins.op != Op::Mov)
      d.unsupported("a variable's address is only taken by mov");
  }
  if (ins.op == Op::Setp && bits_of(ins.dst[0].reg) != 1)
    d.unsupported("setp needs a predicate destination");
  // The selector is the last of the three sources. src[2] is sure to exist because the table
  // demanded four operands for selp.
  if (ins.op == Op::Selp && (ins.src[2].kind != Operand::Reg || bits_of(ins.src[2].reg) != 1))
    d.unsupported("selp needs a predicate");
}

}  // namespace

// The temporary Parser lives until the end of this expression, within the lifetime of text, and
// the returned Module has been moved out of it. Errors leave as exceptions, so a partly built
// module is never returned.
Module parse(const std::string &text) { return Parser(text).run(); }

}  // namespace ptx
