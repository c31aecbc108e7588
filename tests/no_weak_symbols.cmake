# Fails when an object file defines a weak symbol (nm's V, W or u). Run as
#   cmake -DNM=<nm> -DOBJECTS=<file>[,<file>...] -P no_weak_symbols.cmake
string(REPLACE "," ";" objects "${OBJECTS}")
foreach(object ${objects})
  execute_process(COMMAND ${NM} -C ${object} OUTPUT_VARIABLE symbols ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${object}: ${error}")
  endif()
  string(REGEX MATCHALL "[^\n]* [VWu] [^\n]*" weak "${symbols}")
  # A reference to the unwinder's personality routine (ThreadSanitizer's cleanups need one)
  # is data, the same in every object, not code built for AVX2.
  list(FILTER weak EXCLUDE REGEX " DW\\.ref\\.")
  if(weak)
    list(JOIN weak "\n" weak)
    message("${weak}")
    message(FATAL_ERROR "${object} defines the weak symbols above")
  endif()
endforeach()
