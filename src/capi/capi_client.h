#pragma once
// What a tessary_client handle holds.
#include <memory>

#include "client/helper_client.h"

struct tessary_client {
  std::unique_ptr<tessary::client::HelperClient> helper;
};
