#include "counters/identity.h"

#include <cstring>

#include "base/utf8_text.h"

namespace tessary::counters {
namespace {

// The text after the last "/", trailing "/" characters ignored.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::size_t ProcessKeyHash::operator()(const ProcessKey& key) const {
  std::size_t hash = std::hash<std::int32_t>{}(key.id);
  hash ^= std::hash<std::uint64_t>{}(key.start) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

Identity::Identity(std::string_view name, std::optional<std::string_view> executableName) {
  name = untilNul(name);
  if (!executableName) {
    text_.assign(name.data(), name.size());
    return;
  }
  const std::string_view executable = untilNul(*executableName);
  text_.reserve(name.size() + 1 + executable.size());
  text_.append(name.data(), name.size());
  text_.push_back('\0');
  text_.append(executable.data(), executable.size());
}

std::string_view Identity::name() const { return untilNul(std::string_view(text_.data(), text_.size())); }

std::optional<std::string_view> Identity::executableName() const {
  const std::string_view text(text_.data(), text_.size());
  const std::size_t separator = text.find('\0');
  if (separator == std::string_view::npos) return std::nullopt;
  return text.substr(separator + 1);
}

std::string_view untilNul(std::string_view field) {
  const auto* end = static_cast<const char*>(std::memchr(field.data(), '\0', field.size()));
  return end ? field.substr(0, static_cast<std::size_t>(end - field.data())) : field;
}

std::string nameFromFields(std::string_view registeredNameField, std::string_view commField) {
  std::string name = utf8Decoded(untilNul(registeredNameField));
  if (name.empty()) name = utf8Decoded(untilNul(commField));
  return name;
}

std::optional<std::string> executableNameExtending(std::string_view path, std::string_view name) {
  const std::string decodedPath = utf8Decoded(untilNul(path));
  const std::string_view component = lastPathComponent(decodedPath);
  if (component.size() <= name.size() || !hasCharacterPrefix(component, name)) return std::nullopt;
  return std::string(component);
}

}  // namespace tessary::counters
