#include "gate/requirement.h"

namespace tessary::gate {
namespace {

struct Token {
  enum class Kind { word, string, punctuation, end } kind;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Nothing on a character or string the language does not have.
  std::optional<Token> next() {
    while (position_ < text_.size() &&
           (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n'))
      ++position_;
    if (position_ == text_.size()) return Token{Token::Kind::end, {}};
    const char c = text_[position_];
    if (c == '[' || c == ']' || c == '.' || c == '=') {
      ++position_;
      return Token{Token::Kind::punctuation, std::string(1, c)};
    }
    if (c == '"') {
      const auto start = ++position_;
      while (position_ < text_.size() && text_[position_] != '"') {
        const auto byte = static_cast<unsigned char>(text_[position_]);
        if (byte < 0x20 || byte >= 0x7f || byte == '\\') return std::nullopt;
        ++position_;
      }
      if (position_ == text_.size()) return std::nullopt;
      return Token{Token::Kind::string, std::string(text_.substr(start, position_++ - start))};
    }
    if (isWordCharacter(c)) {
      const auto start = position_;
      while (position_ < text_.size() && isWordCharacter(text_[position_])) ++position_;
      return Token{Token::Kind::word, std::string(text_.substr(start, position_ - start))};
    }
    return std::nullopt;
  }

 private:
  static bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  std::string_view text_;
  std::size_t position_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  std::optional<Requirement> parse() {
    Requirement requirement;
    if (!advance()) return std::nullopt;
    for (;;) {
      auto clause = parseClause();
      if (!clause) return std::nullopt;
      requirement.clauses.push_back(std::move(*clause));
      if (current_.kind == Token::Kind::end) return requirement;
      if (!acceptWord("and")) return std::nullopt;
    }
  }

 private:
  bool advance() {
    auto token = lexer_.next();
    if (!token) return false;
    current_ = std::move(*token);
    return true;
  }
  bool accept(Token::Kind kind, std::string_view text) {
    if (current_.kind != kind || current_.text != text) return false;
    return advance();
  }
  bool acceptWord(std::string_view word) { return accept(Token::Kind::word, word); }
  bool acceptPunctuation(std::string_view mark) { return accept(Token::Kind::punctuation, mark); }
  std::optional<std::string> takeString() {
    if (current_.kind != Token::Kind::string) return std::nullopt;
    auto value = current_.text;
    if (!advance()) return std::nullopt;
    return value;
  }

  std::optional<RequirementClause> parseClause() {
    using Kind = RequirementClause::Kind;
    if (acceptWord("identifier")) {
      auto value = takeString();
      if (!value || value->empty()) return std::nullopt;
      return RequirementClause{Kind::identifier, *value};
    }
    if (acceptWord("anchor")) {
      if (!acceptWord("apple") || !acceptWord("generic")) return std::nullopt;
      return RequirementClause{Kind::anchoredGeneric, {}};
    }
    if (acceptWord("certificate")) {
      if (!acceptWord("leaf") || !acceptPunctuation("[") || !acceptWord("subject") || !acceptPunctuation(".") ||
          !acceptWord("OU") || !acceptPunctuation("]") || !acceptPunctuation("="))
        return std::nullopt;
      auto value = takeString();
      if (!value || value->empty()) return std::nullopt;
      return RequirementClause{Kind::leafSubjectOU, *value};
    }
    return std::nullopt;
  }

  Lexer lexer_;
  Token current_{Token::Kind::end, {}};
};

}  // namespace

std::optional<Requirement> parseRequirement(std::string_view text) { return Parser(text).parse(); }

Result<void, Refusal> evaluateRequirement(const Requirement& requirement, const VerifiedSignature& signature) {
  if (requirement.clauses.empty()) return Refusal::requirementMalformed;
  for (const auto& clause : requirement.clauses) {
    switch (clause.kind) {
      case RequirementClause::Kind::identifier:
        if (signature.identifier != clause.value) return Refusal::identifierMismatch;
        break;
      case RequirementClause::Kind::anchoredGeneric:
        // A VerifiedSignature exists only for a chain that ended at the build's anchor.
        break;
      case RequirementClause::Kind::leafSubjectOU:
        if (signature.team != clause.value) return Refusal::teamMismatch;
        break;
      default: return Refusal::requirementMalformed;
    }
  }
  return {};
}

Result<void, Refusal> checkRequirement(std::string_view text, const VerifiedSignature& signature) {
  auto requirement = parseRequirement(text);
  if (!requirement) return Refusal::requirementMalformed;
  return evaluateRequirement(*requirement, signature);
}

}  // namespace tessary::gate
