# Benchmarks. Every folder with benchmarks keeps them in a bench/ folder
# beside its code; the parent adds it with add_subdirectory(bench), and
# bench/CMakeLists.txt declares each executable with kestro_bench(). They
# land in bin/ with the programs, print their figures and are never
# registered with CTest. The scripts in bench/ run from the source tree.
#
#   kestro_bench(<name> <source>...
#                [LIBRARIES <target>...]  linked privately
#                [DEPENDS <target>...]    built first (programs it starts)
#                [GOOGLE_BENCHMARK]       linked with Google Benchmark; left
#                                         out when that is not installed
#                [TEST_SUPPORT])          uses the test support libraries;
#                                         left out without BUILD_TESTING
function(kestro_bench name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GOOGLE_BENCHMARK;TEST_SUPPORT" "" "LIBRARIES;DEPENDS")
  if((arg_GOOGLE_BENCHMARK AND NOT benchmark_FOUND) OR (arg_TEST_SUPPORT AND NOT BUILD_TESTING))
    return()
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(arg_GOOGLE_BENCHMARK)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
endfunction()
