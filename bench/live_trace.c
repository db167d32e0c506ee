/* One session to an element, many traces through it: the library's own time for a live trace,
 * without a program's start-up. Connects to TARGET (TLS with the CA and server name given, the
 * bearer token from KAVU_TOKEN), traces SOURCE:PORT -> DEST:PORT over TCP with the echo profile
 * RUNS times after two untimed warm-up traces, resting REST_MS between traces (so that the
 * element's probe budget, a safety bound, is not what is measured), and prints the median, the
 * fastest and the slowest wall time of kavu_pathtrace_execute_request, in milliseconds:
 *
 *   kavu_bench_live_trace TARGET CA SERVER_NAME SOURCE PORT DEST PORT RUNS REST_MS
 *   median_ms=1.234 fastest_ms=1.100 slowest_ms=2.000 hops=6
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavu_collection.h"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace.h"

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int endpoint(const char *address, const char *port, struct sockaddr_in *out)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)atoi(port));
    return inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

int main(int argc, char **argv)
{
    if (argc != 10) {
        fprintf(stderr, "usage: %s TARGET CA SERVER_NAME SOURCE PORT DEST PORT RUNS REST_MS\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[8]), rest_ms = atoi(argv[9]);
    struct sockaddr_in source, dest;
    if (runs < 1 || !endpoint(argv[4], argv[5], &source) || !endpoint(argv[6], argv[7], &dest)) {
        fprintf(stderr, "%s: bad runs or addresses\n", argv[0]);
        return 2;
    }
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.tls = 1;
    options.tls_ca_file = argv[2];
    options.tls_server_name = argv[3];
    options.token = getenv("KAVU_TOKEN");
    network_element_t *element = NULL;
    kavu_status_t status = kavu_network_element_connect(argv[1], &options, &element);
    if (status != KAVU_OK) {
        fprintf(stderr, "%s: cannot connect to %s: %s\n", argv[0], argv[1], kavu_strerror(status));
        return 1;
    }
    pathtrace_path_specifier_t *spec = NULL;
    pathtrace_request_t *request = NULL;
    status = kavu_pathtrace_new_path_spec((const struct sockaddr *)&source, (const struct sockaddr *)&dest,
                                          PT_PROT_TYPE_TCP, &spec);
    if (status == KAVU_OK) {
        status = kavu_pathtrace_new_request(PT_PROF_TYPE_ECHO, spec, 20, &request);
    }
    double *times = calloc((size_t)runs, sizeof *times);
    uint32_t hops = 0;
    const struct timespec rest = {rest_ms / 1000, (long)(rest_ms % 1000) * 1000000L};
    for (int i = -2; status == KAVU_OK && times != NULL && i < runs; ++i) {
        nanosleep(&rest, NULL);
        kavu_topology_graph_t *graph = NULL;
        const double began = now_ms();
        status = kavu_pathtrace_execute_request(element, request, &graph);
        const double took = now_ms() - began;
        if (status == KAVU_OK) {
            if (graph->node_list != NULL) {
                graph->node_list->get_size(graph->node_list, &hops);
            }
            kavu_topology_graph_destroy(&graph);
            if (i >= 0) {
                times[i] = took;
            }
        }
    }
    int code = 0;
    if (status != KAVU_OK || times == NULL) {
        fprintf(stderr, "%s: trace failed: %s\n", argv[0], kavu_strerror(status));
        code = 1;
    } else {
        qsort(times, (size_t)runs, sizeof *times, by_value);
        printf("median_ms=%.3f fastest_ms=%.3f slowest_ms=%.3f hops=%u\n",
               runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2, times[0],
               times[runs - 1], hops);
    }
    free(times);
    kavu_pathtrace_destroy_request(&request);
    kavu_pathtrace_destroy_path_spec(&spec);
    kavu_network_element_destroy(&element);
    return code;
}
