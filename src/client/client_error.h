#pragma once
// Why a client-library call has no value: the kind of failure, which code can act on, and
// the sentence that says what happened, for people. Every fallible call of the library
// returns Result<T, Error>.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary::client {

enum class ClientError {
  noService,       // nothing to connect to at the socket's path
  refused,         // the service closed the connection before admitting it
  timedOut,        // no answer within the call's deadline
  noData,          // the service answered with nothing
  connectionLost,  // the service closed the connection while a call was outstanding
  protocol,        // the service sent something this library cannot read
  declined,        // the service answered but did not do what was asked (an uninstall it refused)
};

// The kind's own words: "no service", "not admitted by the service", "timed out", ...
std::string_view describe(ClientError error);

struct Error {
  Error(ClientError kind) : kind(kind), message(describe(kind)) {}  // NOLINT: implicit by design
  Error(ClientError kind, std::string message) : kind(kind), message(std::move(message)) {}
  bool operator==(ClientError other) const { return kind == other; }

  ClientError kind;
  std::string message;  // "no service at /run/x (no socket there)", ...
};

inline const std::string& describe(const Error& error) { return error.message; }

// Each names what a person can check.
Error noServiceAt(std::string_view path, int errorNumber);
Error timedOutAfter(std::chrono::milliseconds timeout);
// The service answered an uninstall with false: the caller may not uninstall it, or its
// removal failed (which its log then says).
Error uninstallDeclined();

}  // namespace tessary::client
