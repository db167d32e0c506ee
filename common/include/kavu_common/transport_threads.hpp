// gRPC's runtime as the project's programs start it (see src/transport_threads.cpp).
#pragma once

namespace kavu::common {

// Takes a reference on gRPC's runtime for the program's life (started once here).
void start_transport();

// Ends the threads of gRPC's executors: their work runs on the threads that hand it over.
void end_executor_threads();

// Gives back the reference of start_transport.
void stop_transport();

}  // namespace kavu::common
