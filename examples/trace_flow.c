/*
 * trace_flow: traces one TCP flow through a network element with the path-trace library and
 * prints the route and every hop with the library's renderers.
 *
 *   trace_flow SOURCE:PORT DESTINATION:PORT [TARGET]
 *
 * Without TARGET it starts the emulator inside this program, on the built-in network, and
 * connects to it like to any element. The embeddable emulator is there only in the source
 * tree's build (KAVU_EXAMPLE_EMULATOR); built against the installed package, the example
 * needs a TARGET (HOST:PORT or unix:PATH of a running kavu-element).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavu_core.h"
#include "kavu_element.h"
#ifdef KAVU_EXAMPLE_EMULATOR
#include "kavu_emulator.h"
#endif
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"

/* "A.B.C.D:PORT" into an IPv4 socket address; 0 on success. */
static int parse_endpoint(const char *text, struct sockaddr_in *address)
{
    char host[INET_ADDRSTRLEN];
    const char *colon = strchr(text, ':');
    char *end = NULL;
    long port;
    if (colon == NULL || (size_t)(colon - text) >= sizeof host) {
        return -1;
    }
    memcpy(host, text, (size_t)(colon - text));
    host[colon - text] = '\0';
    port = strtol(colon + 1, &end, 10);
    /* Anything left after the digits, as in "80x", leaves end short of the terminator and is
       refused. A number too large for long comes back from strtol as LONG_MAX, so the range test
       catches it too, and the cast to uint16_t below loses nothing. */
    if (*end != '\0' || port < 0 || port > 65535) {
        return -1;
    }
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((uint16_t)port);
    /* inet_pton returns 1 only for a well-formed dotted address, so host names fail here. */
    return inet_pton(AF_INET, host, &address->sin_addr) == 1 ? 0 : -1;
}

/* Prints a rendered text and releases it. */
static void print_text(kavu_status_t status, char **text)
{
    if (status == KAVU_OK && *text != NULL) {
        fputs(*text, stdout);
    }
    /* This also runs when the status is an error or the text is NULL, which free accepts. Setting
       the pointer back to NULL lets print_hops reuse one variable for several renderers without
       freeing the same text twice. */
    free(*text);
    *text = NULL;
}

/* Walks the node list of the graph by index and prints what each hop carries. A graph without a
   list, or one whose size cannot be read, prints nothing, and an element that cannot be fetched is
   skipped while the numbering still follows the index. */
static void print_hops(kavu_topology_graph_t *graph)
{
    uint32_t size = 0;
    uint32_t i;
    if (graph->node_list == NULL || graph->node_list->get_size(graph->node_list, &size) != KAVU_OK) {
        return;
    }
    for (i = 0; i < size; ++i) {
        void *element = NULL;
        kavu_topology_node_t *hop;
        pathtrace_echo_profile_t *echo = NULL;
        pathtrace_cpu_profile_t *cpu = NULL;
        char address[INET_ADDRSTRLEN];
        char *text = NULL;
        if (graph->node_list->get_by_index(graph->node_list, i, &element) != KAVU_OK) {
            continue;
        }
        hop = element;
        printf("hop %u: %s\n", (unsigned)(i + 1), hop->hostname);
        /* The renderer runs as an argument, before print_text is entered. Passing the address of
           text, not its value, is what lets print_text see the string just made, whatever order
           the arguments are evaluated in. */
        print_text(kavu_pathtrace_node_to_string(hop->pt_node_info, &text), &text);
        /* A profile is rendered only if its getter succeeds, so a hop lacking one simply has fewer
           lines. The profiles are not released here; main destroys the graph after printing. */
        if (kavu_pathtrace_node_get_echo_profile(hop->pt_node_info, &echo) == KAVU_OK) {
            print_text(kavu_pathtrace_echo_profile_to_string(echo, &text, address, sizeof address), &text);
        }
        if (kavu_pathtrace_node_get_cpu_profile(hop->pt_node_info, &cpu) == KAVU_OK) {
            print_text(kavu_pathtrace_cpu_profile_to_string(cpu, &text), &text);
        }
    }
}

/* Exits with 0 after a successful trace, 2 when the arguments do not suffice and 1 when the
   emulator, the connection or the trace fails. */
int main(int argc, char **argv)
{
    struct sockaddr_in source, destination;
#ifdef KAVU_EXAMPLE_EMULATOR
    kavu_emulator_t *emulator = NULL;
    char error[256];
#endif
    network_element_t *element = NULL;
    pathtrace_path_specifier_t *spec = NULL;
    pathtrace_request_t *request = NULL;
    kavu_topology_graph_t *graph = NULL;
    pathtrace_route_t *route = NULL;
    char *text = NULL;
    const char *target;
    kavu_status_t status;
    int result = 1;

    /* The count is tested first, so argv[1] and argv[2] are read only when they exist. */
    if (argc < 3 || argc > 4 || parse_endpoint(argv[1], &source) != 0 ||
        parse_endpoint(argv[2], &destination) != 0) {
        fprintf(stderr, "usage: trace_flow SOURCE:PORT DESTINATION:PORT [TARGET]\n");
        return 2;
    }
    target = argc == 4 ? argv[3] : NULL;
    if (target == NULL) {
#ifdef KAVU_EXAMPLE_EMULATOR
        if (kavu_emulator_start(NULL, &emulator, error, sizeof error) != 0) {
            fprintf(stderr, "trace_flow: cannot start the emulator: %s\n", error);
            return 1;
        }
        target = kavu_emulator_target(emulator);
#else
        fprintf(stderr, "trace_flow: give the TARGET of a running element (built without the emulator)\n");
        return 2;
#endif
    }
    status = kavu_network_element_connect(target, NULL, &element);
    if (status != KAVU_OK) {
        fprintf(stderr, "trace_flow: cannot connect to %s: %s\n", target, kavu_strerror(status));
        goto done;
    }
    status = kavu_pathtrace_new_path_spec((const struct sockaddr *)&source,
                                          (const struct sockaddr *)&destination, PT_PROT_TYPE_TCP, &spec);
    /* Each step runs only if the one before it succeeded, so status holds the first failure and a
       single test after the chain reports it. */
    if (status == KAVU_OK) {
        status = kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec, PT_1MIN_TIMEOUT, &request);
    }
    if (status == KAVU_OK) {
        status = kavu_pathtrace_execute_request(element, request, &graph);
    }
    if (status != KAVU_OK) {
        fprintf(stderr, "trace_flow: the trace failed: %s\n", kavu_strerror(status));
        goto done;
    }
    /* A missing route is not an error: the hops are still printed and the program still ends with
       0. */
    if (kavu_pathtrace_route_get(graph, &route) == KAVU_OK && route != NULL) {
        printf("route:\n");
        print_text(kavu_pathtrace_route_to_string(route, &text), &text);
    }
    print_hops(graph);
    result = 0;

done:
    /* Failed and finished runs both pass here, so some of these pointers may still be NULL, as the
       emulator is when a TARGET was given. The connection is closed before the emulator it may
       lead to is stopped. */
    kavu_topology_graph_destroy(&graph);
    kavu_pathtrace_destroy_request(&request);
    kavu_pathtrace_destroy_path_spec(&spec);
    kavu_network_element_destroy(&element);
#ifdef KAVU_EXAMPLE_EMULATOR
    kavu_emulator_stop(&emulator);
#endif
    return result;
}
