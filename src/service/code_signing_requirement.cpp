#include "service/code_signing_requirement.h"

#ifndef TESSARY_CLIENT_IDENTIFIER
#error "TESSARY_CLIENT_IDENTIFIER is set by the build"
#endif

namespace tessary::HelperService {

std::string_view clientIdentifier() { return TESSARY_CLIENT_IDENTIFIER; }

std::string codeSigningRequirement(std::string_view client, std::string_view teamIdentifier) {
  std::string text;
  text += "identifier ";
  text += '"';
  text += client;
  text += '"';
  text += " and anchor apple generic and certificate leaf[subject.OU] = ";
  text += '"';
  text += teamIdentifier;
  text += '"';
  return text;
}

}  // namespace tessary::HelperService
