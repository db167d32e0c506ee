# Packaging: CMake package config and pkg-config file (filled in below).
