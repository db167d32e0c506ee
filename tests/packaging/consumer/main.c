/* Builds a path specifier and a request through the installed headers and libraries, and
 * checks a status text: proof that an application outside the source tree links and runs. */
#include <arpa/inet.h>
#include <kavu_core.h>
#include <netinet/in.h>
#include <pathtrace.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    struct sockaddr_in src, dst;
    pathtrace_path_specifier_t *spec = NULL;
    pathtrace_request_t *request = NULL;

    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    src.sin_family = AF_INET;
    src.sin_port = htons(4000);
    inet_pton(AF_INET, "10.1.1.10", &src.sin_addr);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    inet_pton(AF_INET, "10.4.1.20", &dst.sin_addr);

    if (kavu_pathtrace_new_path_spec((const struct sockaddr *)&src, (const struct sockaddr *)&dst,
                                     PT_PROT_TYPE_TCP, &spec) != KAVU_OK) {
        return 1;
    }
    if (kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec, PT_1MIN_TIMEOUT, &request) != KAVU_OK) {
        return 2;
    }
    if (kavu_pathtrace_destroy_path_spec(&spec) != KAVU_OK || spec != NULL) {
        return 3;
    }
    if (kavu_pathtrace_destroy_request(&request) != KAVU_OK || request != NULL) {
        return 4;
    }
    if (strcmp(kavu_strerror(KAVU_ERR_NOT_CONNECTED), "connection to network element closed") != 0) {
        return 5;
    }
    puts("consumer ok");
    return 0;
}
