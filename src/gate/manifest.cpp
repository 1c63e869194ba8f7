#include "gate/manifest.h"

#include <charconv>

namespace tessary::gate {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Takes "key=" then the value up to the newline; advances `text` past the newline.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
  if (text.substr(0, key.size()) != key || text.size() <= key.size() || text[key.size()] != '=') return std::nullopt;
  const auto end = text.find('\n', key.size() + 1);
  if (end == std::string_view::npos) return std::nullopt;
  auto value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  for (char c : identifier) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string formatManifest(const Manifest& manifest) {
  std::string text = "format=1\nidentifier=" + manifest.identifier +
                     "\ndigest-alg=sha256\nsize=" + std::to_string(manifest.size) + "\ndigest=";
  for (auto byte : manifest.digest) {
    text += hexDigits[byte >> 4];
    text += hexDigits[byte & 15];
  }
  text += '\n';
  return text;
}

std::optional<Manifest> parseManifest(std::string_view text) {
  Manifest manifest;
  auto format = takeLine(text, "format");
  if (!format || *format != "1") return std::nullopt;
  auto identifier = takeLine(text, "identifier");
  if (!identifier || !isValidIdentifier(*identifier)) return std::nullopt;
  manifest.identifier = std::string(*identifier);
  auto algorithm = takeLine(text, "digest-alg");
  if (!algorithm || *algorithm != "sha256") return std::nullopt;
  auto size = takeLine(text, "size");
  if (!size || size->empty() || size->size() > 20 || ((*size)[0] == '0' && size->size() > 1)) return std::nullopt;
  auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), manifest.size);
  if (error != std::errc() || end != size->data() + size->size()) return std::nullopt;
  auto digest = takeLine(text, "digest");
  if (!digest || digest->size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hexValue((*digest)[2 * i]);
    const int low = hexValue((*digest)[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    manifest.digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!text.empty()) return std::nullopt;
  return manifest;
}

}  // namespace tessary::gate
