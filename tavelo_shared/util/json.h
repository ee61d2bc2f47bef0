#pragma once
// The full JSON header with the helpers of util/json_fwd.h: for .cpp files
// that read or build values. Headers include util/json_fwd.h instead.

#include "tavelo_shared/util/json_fwd.h"

#include <nlohmann/json.hpp>
