// The profile conversions as execution makes them: those of the profile headers'
// *_set_profileIDL functions, with the address records of an answer that the core decoded
// taken in the binary form its decoder read them into (addresses_read, see
// kavu_util_pl_ipc_answer_addresses_read) rather than reading their texts again.
#pragma once

#include "InBoundToNeIdl.h"
#include "kavu_types.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"

namespace kavu::detail {

void set_echo_profile(PathTraceEchoProfileIDL profile_idl, pathtrace_echo_profile_t *profile,
                      bool addresses_read);

void set_profile(PathTracePerfMonProfileIDL profile_idl, pathtrace_perfmon_profile_t *profile,
                 bool addresses_read);

// The profiles without addresses.
inline void set_profile(PathTraceCPUProfileIDL profile_idl, pathtrace_cpu_profile_t *profile, bool)
{
    kavu_pathtrace_cpu_set_profileIDL(profile_idl, profile);
}
inline void set_profile(PathTraceIntfProfileIDL profile_idl, pathtrace_intf_profile_t *profile, bool)
{
    kavu_pathtrace_intf_set_profileIDL(profile_idl, profile);
}
inline void set_profile(PathTraceMemProfileIDL profile_idl, pathtrace_memory_profile_t *profile, bool)
{
    kavu_pathtrace_memory_set_profileIDL(profile_idl, profile);
}

}  // namespace kavu::detail
