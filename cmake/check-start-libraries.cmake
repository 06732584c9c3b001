# Fails when the Release program would load more than the C library (and its loader) at start: the
# maths library is loaded at the first call of one of its functions (src/lazy_bound.cpp), GnuTLS,
# ngtcp2 and libresolv as the first network endpoint starts (lib/quic/net_libraries.cpp).
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry ${needed})
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|ld-linux-x86-64\\.so\\.2)\\]")
    message(FATAL_ERROR "${PROGRAM} loads ${entry} at start: a function it calls is missing from the "
                        "stubs of src/lazy_bound.cpp or lib/quic/net_libraries.cpp")
  endif()
endforeach()
