// Names of the values of the status enumerations, for output; null for a value outside.
#pragma once

namespace kavu::tool {

const char *route_status_name(int value);
const char *traceroute_status_name(int value);
const char *node_status_name(int value);
const char *node_type_name(int value);
const char *profile_type_name(int value);
const char *flow_dirn_name(int value);

}  // namespace kavu::tool
