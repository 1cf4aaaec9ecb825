// The pull reader: blanks, literals, containers, enums and skipping. Strings and numbers are in
// reader_tokens.cpp.
#include <cassert>
#include <string>

#include "base/try.hpp"
#include "json/reader.hpp"
#include "reader_syntax.hpp"

namespace json {

// The switch has no default, so a compiler can warn about a code without a text; the last return
// covers values outside the enum.
std::string_view Reader::syntax_message(Syntax code) {
  switch (code) {
    case Syntax::kEofValue: return "EOF while parsing a value";
    case Syntax::kEofList: return "EOF while parsing a list";
    case Syntax::kEofObject: return "EOF while parsing an object";
    case Syntax::kEofString: return "EOF while parsing a string";
    case Syntax::kExpectedValue: return "expected value";
    case Syntax::kExpectedIdent: return "expected ident";
    case Syntax::kExpectedColon: return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::kKeyMustBeString: return "key must be a string";
    case Syntax::kTrailingComma: return "trailing comma";
    case Syntax::kTrailingCharacters: return "trailing characters";
    case Syntax::kInvalidEscape: return "invalid escape";
    case Syntax::kInvalidNumber: return "invalid number";
    case Syntax::kNumberOutOfRange: return "number out of range";
    case Syntax::kInvalidCodePoint: return "invalid unicode code point";
    case Syntax::kControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kLoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::kRecursionLimit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Counts from the start of the text, so the cost grows with pos_ and is best paid only on failure.
// The column is the number of bytes, not characters, consumed on the current line. In "{\n  x"
// with x just consumed, pos_ is 5 and line_start 2, which gives column 3.
Position Reader::position() const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = pos_ - line_start;
  return p;
}

// Leaves pos_ where it is, so position() can still tell where reading stopped.
std::unexpected<Error> Reader::syntax(Syntax code) const { return fail(std::string(syntax_message(code))); }

// Steps over the offending byte first, so that position() counts it and its column comes out
// 1-based. At the end of the text there is no byte to step over.
std::unexpected<Error> Reader::syntax_here(Syntax code) {
  if (pos_ < text_.size()) ++pos_;
  return syntax(code);
}

void Reader::skip_blanks() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++pos_;
  }
}

// Takes the colon that next_key or begin_variant left pending. A missing colon is therefore
// reported when the member's value is read, not when its key is.
Status Reader::take_colon() {
  colon_pending_ = false;
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofObject);
  if (text_[pos_] != ':') return syntax_here(Syntax::kExpectedColon);
  ++pos_;
  return {};
}

// Must run before the first byte of a value is looked at. A second call does no harm: the colon
// flag is clear by then and only blanks are skipped, which lets reject() call peek() again.
Status Reader::prepare_value() {
  if (colon_pending_) QUORVEL_TRY(take_colon());
  skip_blanks();
  return {};
}

// Checks before storing, so at most kRecursionLimit - 1 containers are open at once: a limit of 4
// would allow three.
Status Reader::push(Frame frame) {
  if (depth_ + 1 >= kRecursionLimit) return syntax(Syntax::kRecursionLimit);
  frames_[depth_++] = frame;
  return {};
}

// Call it once the outermost value is read and every container is closed; only blanks may follow.
Status Reader::finish() {
  assert(depth_ == 0 && !colon_pending_);
  skip_blanks();
  if (pos_ < text_.size()) return syntax_here(Syntax::kTrailingCharacters);
  return {};
}

// Tells the kind from the first byte alone and leaves that byte unread, though blanks and a
// pending colon are consumed. The kind is no promise that the value is well formed: "tru" is
// reported as a bool here and fails in expect_literal.
Result<ValueKind> Reader::peek() {
  QUORVEL_TRY(prepare_value());
  if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
  switch (text_[pos_]) {
    case 'n': return ValueKind::kNull;
    case 't':
    case 'f': return ValueKind::kBool;
    case '"': return ValueKind::kString;
    case '[': return ValueKind::kArray;
    case '{': return ValueKind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return ValueKind::kNumber;
    default: return syntax_here(Syntax::kExpectedValue);
  }
}

// Checks only the letters of the literal. For "nulx" it stops at x with "expected ident"; for
// "nullx" it succeeds, and the x is left for whatever reads next.
Status Reader::expect_literal(std::string_view literal) {
  // The first byte was matched by peek().
  ++pos_;
  for (char want : literal.substr(1)) {
    if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
    if (text_[pos_] != want) return syntax_here(Syntax::kExpectedIdent);
    ++pos_;
  }
  return {};
}

// Builds the error for a value of the wrong kind. Scalars are read in full, both to name the value
// in the message and so that a malformed one yields its syntax fault instead of a type error.
std::unexpected<Error> Reader::reject(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  std::string found;
  switch (*kind) {
    case ValueKind::kNull: {
      if (auto s = expect_literal("null"); !s) return std::unexpected<Error>(std::move(s).error());
      found = kFoundNull;
      break;
    }
    case ValueKind::kBool: {
      bool b = text_[pos_] == 't';
      if (auto s = expect_literal(b ? "true" : "false"); !s) {
        return std::unexpected<Error>(std::move(s).error());
      }
      found = found_boolean(b);
      break;
    }
    case ValueKind::kNumber: {
      auto n = lex_number(true);
      if (!n) return std::unexpected<Error>(std::move(n).error());
      found = describe(n->value);
      break;
    }
    case ValueKind::kString: {
      auto s = lex_string(&string_scratch_);
      if (!s) return std::unexpected<Error>(std::move(s).error());
      found = found_string(s->text);
      break;
    }
    // For a container only the opening bracket is consumed. No frame is pushed, as the read ends
    // in an error anyway.
    case ValueKind::kArray:
      ++pos_;
      found = kFoundSequence;
      break;
    case ValueKind::kObject:
      ++pos_;
      found = kFoundMap;
      break;
  }
  return fail(invalid_type(found, expected));
}

Status Reader::read_null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kNull) return reject(expected);
  return expect_literal("null");
}

// True means a null was consumed. False leaves the value in place for the next read, which suits
// optional values; a pending colon is already taken by then, and the next read does not look for
// it again.
Result<bool> Reader::skip_null() {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kNull) return false;
  QUORVEL_TRY(expect_literal("null"));
  return true;
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kBool) return reject(expected);
  // The first byte decides the result and has to be read before expect_literal moves past it.
  bool b = text_[pos_] == 't';
  QUORVEL_TRY(expect_literal(b ? "true" : "false"));
  return b;
}

Result<NumberToken> Reader::read_number(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kNumber) return reject(expected);
  return lex_number(true);
}

Result<double> Reader::read_double(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected<Error>(std::move(n).error());
  return n->value.to_double();
}

Result<StringToken> Reader::read_string_token(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kString) return reject(expected);
  return lex_string(&string_scratch_);
}

// The copy makes the result independent of string_scratch_, which the next string read uses again.
Result<std::string> Reader::read_string(std::string_view expected) {
  auto s = read_string_token(expected);
  if (!s) return std::unexpected<Error>(std::move(s).error());
  return std::string(s->text);
}

// `out` is assigned only on success, so a failed read leaves its old content; the same holds for
// the bool and double forms.
Status Reader::read(std::string& out, std::string_view expected) {
  auto s = read_string_token(expected);
  if (!s) return std::unexpected<Error>(std::move(s).error());
  out.assign(s->text);
  return {};
}

Status Reader::read(bool& out, std::string_view expected) {
  auto b = read_bool(expected);
  if (!b) return std::unexpected<Error>(std::move(b).error());
  out = *b;
  return {};
}

Status Reader::read(double& out, std::string_view expected) {
  auto d = read_double(expected);
  if (!d) return std::unexpected<Error>(std::move(d).error());
  out = *d;
  return {};
}

// Pushes a frame that marks the array as having no element yet. Follow it with next_element until
// that returns false, or with end_array after the last expected element.
Status Reader::begin_array(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kArray) return reject(expected);
  ++pos_;
  return push(Frame::kArrayFirst);
}

// True means an element is due, and the caller must read it before calling again. False means the
// bracket was consumed and the frame popped, so end_array must not follow. For [1,2] the calls
// return true, true at the comma, then false.
Result<bool> Reader::next_element() {
  assert(depth_ > 0 && !colon_pending_);
  // A reference, because the change from kArrayFirst to kArray below has to reach the stack.
  Frame& frame = top();
  assert(frame == Frame::kArrayFirst || frame == Frame::kArray);
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofList);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // No comma comes before the first element. Whether a value really starts here is left to the
  // read that follows.
  if (frame == Frame::kArrayFirst) {
    frame = Frame::kArray;
    return true;
  }
  if (c != ',') return syntax_here(Syntax::kExpectedListCommaOrEnd);
  ++pos_;
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
  // Caught here because a value read would see the bracket and report "expected value" instead.
  if (text_[pos_] == ']') return syntax_here(Syntax::kTrailingComma);
  return true;
}

// Closes an array whose expected elements have all been read; anything but the bracket is an
// error. After one element of [1,2] it takes the comma, finds the 2 and reports trailing
// characters, while [1,] gets the more precise "trailing comma".
Status Reader::end_array() {
  assert(depth_ > 0 && !colon_pending_);
  Frame frame = top();
  assert(frame == Frame::kArrayFirst || frame == Frame::kArray);
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofList);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  // Nothing has been read from this array yet, so whatever stands here is an element the caller
  // did not expect.
  if (frame == Frame::kArrayFirst) return syntax_here(Syntax::kTrailingCharacters);
  if (c != ',') return syntax_here(Syntax::kExpectedListCommaOrEnd);
  ++pos_;
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofList);
  if (text_[pos_] == ']') return syntax_here(Syntax::kTrailingComma);
  return syntax_here(Syntax::kTrailingCharacters);
}

Status Reader::begin_object(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind != ValueKind::kObject) return reject(expected);
  ++pos_;
  return push(Frame::kObjectFirst);
}

// Returns an empty optional once the closing brace is consumed and the frame popped. Otherwise the
// caller must read or skip the member's value before asking for another key, since the asserts
// here require that no colon is pending.
Result<std::optional<StringToken>> Reader::next_key() {
  assert(depth_ > 0 && !colon_pending_);
  Frame& frame = top();
  assert(frame == Frame::kObjectFirst || frame == Frame::kObject);
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofObject);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::optional<StringToken>();
  }
  if (frame == Frame::kObjectFirst) {
    frame = Frame::kObject;
  } else {
    if (c != ',') return syntax_here(Syntax::kExpectedObjectCommaOrEnd);
    ++pos_;
    skip_blanks();
    if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
    c = text_[pos_];
    if (c == '}') return syntax_here(Syntax::kTrailingComma);
  }
  if (c != '"') return syntax_here(Syntax::kKeyMustBeString);
  // Keys are lexed with key_scratch_ and string values with string_scratch_, so reading a string
  // value leaves the key's buffer alone. The next key or variant name uses key_scratch_ again.
  auto key = lex_string(&key_scratch_);
  if (!key) return std::unexpected<Error>(std::move(key).error());
  colon_pending_ = true;
  return std::optional<StringToken>(*key);
}

// Accepts "name" or {"name": value}. The flag in the result tells them apart: when true, the
// caller reads the value and then calls end_variant; when false, no frame was pushed and
// end_variant must not be called.
Result<VariantHead> Reader::begin_variant() {
  QUORVEL_TRY(prepare_value());
  if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
  char c = text_[pos_];
  if (c == '"') {
    auto name = lex_string(&key_scratch_);
    if (!name) return std::unexpected<Error>(std::move(name).error());
    return VariantHead{*name, false};
  }
  if (c != '{') return syntax_here(Syntax::kExpectedValue);
  ++pos_;
  QUORVEL_TRY(push(Frame::kVariant));
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofObject);
  c = text_[pos_];
  // An empty object names no variant.
  if (c == '}') return syntax_here(Syntax::kExpectedValue);
  if (c != '"') return syntax_here(Syntax::kKeyMustBeString);
  auto name = lex_string(&key_scratch_);
  if (!name) return std::unexpected<Error>(std::move(name).error());
  colon_pending_ = true;
  return VariantHead{*name, true};
}

// The object may hold just the one member, so a comma here is refused like any other byte that is
// not the closing brace.
Status Reader::end_variant() {
  assert(depth_ > 0 && top() == Frame::kVariant && !colon_pending_);
  skip_blanks();
  if (pos_ == text_.size()) return syntax(Syntax::kEofObject);
  if (text_[pos_] != '}') return syntax_here(Syntax::kExpectedValue);
  ++pos_;
  --depth_;
  return {};
}

// Passes kUncounted, so the recursion limit does not apply to a skipped value.
Status Reader::skip() {
  QUORVEL_TRY(prepare_value());
  return skip_value(Nesting::kUncounted);
}

Result<std::string_view> Reader::read_raw(Nesting nesting) {
  QUORVEL_TRY(prepare_value());
  // Taken after the colon and blanks, and skip_value stops right behind the value, so the slice of
  // text_ has no blanks at either end.
  std::size_t start = pos_;
  QUORVEL_TRY(skip_value(nesting));
  return text_.substr(start, pos_ - start);
}

// Walks one value without recursion, so that skipped values may nest to any depth: skip_stack_
// holds the brackets that are open inside the value.
Status Reader::skip_value(Nesting nesting) {
  // kValue expects a value, kKey stands on the opening quote of a key, and kAfterValue decides
  // what may follow a finished value. For {"a":[1]} the open brackets grow to "{[" and shrink to
  // nothing, which ends the walk.
  enum class Step { kValue, kKey, kAfterValue };
  std::string& open = skip_stack_;
  // A skip that failed midway may have left brackets behind.
  open.clear();
  const bool counted = nesting == Nesting::kCounted;
  Step step = Step::kValue;
  while (true) {
    switch (step) {
      case Step::kValue: {
        skip_blanks();
        if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
        char c = text_[pos_];
        // Holds for scalars and empty containers; a container with content sets another step
        // below.
        step = Step::kAfterValue;
        if (c == '"') {
          QUORVEL_TRY(lex_string(nullptr));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          QUORVEL_TRY(lex_number(false));
        } else if (c == 't') {
          QUORVEL_TRY(expect_literal("true"));
        } else if (c == 'f') {
          QUORVEL_TRY(expect_literal("false"));
        } else if (c == 'n') {
          QUORVEL_TRY(expect_literal("null"));
        } else if (c == '[' || c == '{') {
          ++pos_;
          // The same bound as in push(), counting the reader's own frames together with the
          // brackets open in this value.
          if (counted && depth_ + open.size() + 1 >= kRecursionLimit) {
            return syntax(Syntax::kRecursionLimit);
          }
          open.push_back(c);
          skip_blanks();
          if (pos_ == text_.size()) {
            return syntax(c == '[' ? Syntax::kEofList : Syntax::kEofObject);
          }
          char next = text_[pos_];
          // An empty container is closed at once, because the steps for a value or a key would
          // refuse the closing bracket.
          if (next == (c == '[' ? ']' : '}')) {
            ++pos_;
            open.pop_back();
          } else if (c == '[') {
            step = Step::kValue;
          } else if (next == '"') {
            step = Step::kKey;
          } else {
            return syntax_here(Syntax::kKeyMustBeString);
          }
        } else {
          return syntax_here(Syntax::kExpectedValue);
        }
        break;
      }
      case Step::kKey: {
        QUORVEL_TRY(lex_string(nullptr));
        skip_blanks();
        if (pos_ == text_.size()) return syntax(Syntax::kEofObject);
        if (text_[pos_] != ':') return syntax_here(Syntax::kExpectedColon);
        ++pos_;
        step = Step::kValue;
        break;
      }
      case Step::kAfterValue: {
        // Returns before skipping blanks, so pos_ stays directly behind the value.
        if (open.empty()) return {};
        skip_blanks();
        bool in_array = open.back() == '[';
        if (pos_ == text_.size()) return syntax(in_array ? Syntax::kEofList : Syntax::kEofObject);
        char c = text_[pos_];
        if (c == (in_array ? ']' : '}')) {
          ++pos_;
          // The closed container is itself a finished value, so the step stays kAfterValue and the
          // next round looks at its parent.
          open.pop_back();
          break;
        }
        if (c != ',') {
          return syntax_here(in_array ? Syntax::kExpectedListCommaOrEnd : Syntax::kExpectedObjectCommaOrEnd);
        }
        ++pos_;
        skip_blanks();
        if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
        c = text_[pos_];
        // After a comma another element or member is required, so a closing bracket is refused.
        if (c == (in_array ? ']' : '}')) return syntax_here(Syntax::kTrailingComma);
        if (in_array) {
          step = Step::kValue;
        } else if (c == '"') {
          step = Step::kKey;
        } else {
          return syntax_here(Syntax::kKeyMustBeString);
        }
        break;
      }
    }
  }
}

}  // namespace json
