// Under ThreadSanitizer: the gRPC, protobuf, Abseil and OpenSSL libraries of the system are
// not instrumented, so the sanitizer cannot see their synchronisation and reports what
// their own threads do. Those reports are silenced; races in our code and in the tests are
// still reported (their frames are instrumented). Compiled into every program that links
// kavu_test_support; without ThreadSanitizer the function is never called.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libgrpc.so\n"
           "called_from_lib:libgrpc++.so\n"
           "called_from_lib:libgpr.so\n"
           "called_from_lib:libaddress_sorting.so\n"
           "called_from_lib:libupb.so\n"
           "called_from_lib:libprotobuf.so\n"
           "called_from_lib:libcrypto.so\n"
           "called_from_lib:libssl.so\n"
           "called_from_lib:libcares.so\n"
           "called_from_lib:libre2.so\n"
           // A race report with a frame of these libraries on either side: their threads
           // hand data to ours through synchronisation the sanitizer cannot see (inline
           // standard-library code of the generated messages then shows up as the racing
           // frame). The price: a race of our own code on a gRPC thread is hidden too, so
           // the concurrency suites keep their shared state in our own threads.
           "race:libgrpc.so\n"
           "race:libgrpc++.so\n"
           "race:libgpr.so\n"
           "race:libabsl_\n"
           "race:libprotobuf.so\n"
           "race:libcrypto.so\n"
           "race:libssl.so\n"
           // Status text written by a gRPC thread and read by the caller after the call.
           "race:grpc::internal::CallOpClientRecvStatus::FinishOp\n";
}
