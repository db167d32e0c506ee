// Echo profile of a hop: conversion from the element's record, getters and renderer (of the
// seed's IPv4 record, and of a flow's hop, whose address is of either family).
#include "pathtrace_echo_profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "accessor.hpp"
#include "idl_address.hpp"
#include "kavu_class_id.h"
#include "pathtrace_flow.h"
#include "pathtrace_node.h"
#include "profile_conversions.hpp"

using namespace kavu::detail;

namespace {

constexpr const char *kRenderName = "kavu_pathtrace_echo_profile_to_string";
constexpr const char *kFlowRenderName = "kavu_pathtrace_flow_hop_echo_to_string";

constexpr std::size_t kNameField = sizeof(pathtrace_echo_profile_t{}.ingress_intf_name);

// Copies a name of the element into a fixed field: at most field - 1 characters, zero bytes
// up to the end, so the field always holds terminated text. An absent name leaves zeros.
void copy_name(char (&field)[kNameField], const char *name)
{
    std::memset(field, 0, sizeof field);
    if (name != nullptr) {
        std::memcpy(field, name, strnlen(name, sizeof field - 1));
    }
}

// Hands a name field out into the caller's buffer of at least 64 bytes: the name, then zero
// bytes up to the 64th.
kavu_status_t name_out(const char (&field)[kNameField], char &out)
{
    char *dst = &out;
    std::memset(dst, 0, sizeof field);
    std::memcpy(dst, field, strnlen(field, sizeof field));
    return KAVU_OK;
}

// The address text of the renderers: written into addr_buf when it has room for any text of
// the address's family (16 bytes for IPv4, 46 for IPv6); with less room, or an address of
// neither family, it is empty, and addr_buf[0] is cleared when there is a byte to clear.
const char *address_out(const sockaddr_storage &address, char *addr_buf, uint32_t len,
                        const char *render_name)
{
    const sa_family_t family = address.ss_family;
    const uint32_t room = family == AF_INET ? INET_ADDRSTRLEN : family == AF_INET6 ? INET6_ADDRSTRLEN : 0;
    if (room != 0 && len >= room) {
        sockaddr_in sin{};
        sockaddr_in6 sin6{};
        const void *bytes = nullptr;
        if (family == AF_INET) {
            std::memcpy(&sin, &address, sizeof sin);
            bytes = &sin.sin_addr;
        } else {
            std::memcpy(&sin6, &address, sizeof sin6);
            bytes = &sin6.sin6_addr;
        }
        if (inet_ntop(family, bytes, addr_buf, len) != nullptr) {
            return addr_buf;
        }
        addr_buf[0] = 0;
        return "";
    }
    if (len != 0) {
        (void)kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", render_name, "%s: addr buf is zero\n",
                               render_name);
        addr_buf[0] = 0;
    }
    return "";
}

// The echo record's own address: IPv4, its record being a sockaddr_in (any other family reads
// as none).
sockaddr_storage echo_address(const pathtrace_echo_profile_t &profile)
{
    sockaddr_storage out{};
    sockaddr_in sin;
    std::memcpy(&sin, &profile.reachability_addr, sizeof sin);
    if (sin.sin_family == AF_INET) {
        std::memcpy(&out, &sin, sizeof sin);
    }
    return out;
}

// The echo profile's text, with its reachability address as address.
void echo_text(char *block, const char *address, const pathtrace_echo_profile_t &p)
{
    format_text(block, "  reachability address %s\n  ingress_intf_name: %s\n  egress_intf_name: %s\n",
                address, p.ingress_intf_name, p.egress_intf_name);
}

kavu_status_t check_addr_buf(const char *addr_buf)
{
    return addr_buf != nullptr ? KAVU_OK : fail(KAVU_ERR_BAD_ARGUMENT, "Null addr_buf argument");
}

}  // namespace

extern "C" {

kavu_status_t kavu_pathtrace_echo_get_reachability_addr(pathtrace_echo_profile_t *echo_profile,
                                                        struct sockaddr *reachability_addr)
{
    return get_field<PATHTRACE_ECHO_CLASS, &pathtrace_echo_profile_t::reachability_addr>(
        echo_profile, reachability_addr, kNullArgument);
}

kavu_status_t kavu_pathtrace_echo_get_ingress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                        char *ingress_intf_name)
{
    return get_with<PATHTRACE_ECHO_CLASS>(
        echo_profile, ingress_intf_name, kNullArgument,
        [](const auto &p, char &out) { return name_out(p.ingress_intf_name, out); });
}

kavu_status_t kavu_pathtrace_echo_get_egress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                       char *egress_intf_name)
{
    return get_with<PATHTRACE_ECHO_CLASS>(
        echo_profile, egress_intf_name, kNullArgument,
        [](const auto &p, char &out) { return name_out(p.egress_intf_name, out); });
}

kavu_status_t kavu_pathtrace_echo_profile_to_string(pathtrace_echo_profile_t *echo_profile, char **string,
                                                    char *addr_buf, uint32_t len)
{
    return render<PATHTRACE_ECHO_CLASS>(
        echo_profile, string,
        [addr_buf, len](const auto &p, char *block) {
            echo_text(block, address_out(echo_address(p), addr_buf, len, kRenderName), p);
        },
        [addr_buf](const auto &) { return check_addr_buf(addr_buf); });
}

kavu_status_t kavu_pathtrace_flow_hop_echo_to_string(const pathtrace_flow_hop_t *hop, char **string,
                                                     char *addr_buf, uint32_t len)
{
    pathtrace_echo_profile_t *echo = nullptr;
    return render<PATHTRACE_FLOW_HOP_CLASS>(
        hop, string,
        [addr_buf, len, &echo](const pathtrace_flow_hop_t &h, char *block) {
            echo_text(block, address_out(h.reachability_addr, addr_buf, len, kFlowRenderName), *echo);
        },
        [addr_buf, &echo](const pathtrace_flow_hop_t &h) {
            const kavu_status_t checked = check_addr_buf(addr_buf);
            return checked != KAVU_OK ? checked : kavu_pathtrace_node_get_echo_profile(h.node, &echo);
        });
}

kavu_status_t kavu_pathtrace_echo_set_profileIDL(PathTraceEchoProfileIDL profile_idl,
                                                 pathtrace_echo_profile_t *profile)
{
    kavu::detail::set_echo_profile(profile_idl, profile, false);
    return KAVU_OK;
}

}  // extern "C"

void kavu::detail::set_echo_profile(PathTraceEchoProfileIDL profile_idl, pathtrace_echo_profile_t *profile,
                                    bool addresses_read)
{
    if (profile == nullptr) {
        return;
    }
    profile->classID = PATHTRACE_ECHO_CLASS;

    set_ipv4_address(profile->reachability_addr,
                     profile_idl != nullptr ? profile_idl->reachability_addr : nullptr, addresses_read);

    copy_name(profile->ingress_intf_name, profile_idl != nullptr ? profile_idl->ingress_intf_name : nullptr);
    copy_name(profile->egress_intf_name, profile_idl != nullptr ? profile_idl->egress_intf_name : nullptr);
}
