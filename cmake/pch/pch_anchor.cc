// The one source of the target that builds the test binaries' precompiled header
// (cmake/ZelkraArea.cmake).
