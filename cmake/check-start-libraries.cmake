# Fails when the Release program would load more than the C and maths libraries (and the loader) at
# start: GnuTLS, ngtcp2 and libresolv are loaded as the first network endpoint starts
# (lib/quic/net_libraries.cpp).
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry ${needed})
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|libm\\.so\\.6|ld-linux[^]]*)\\]")
    message(FATAL_ERROR "${PROGRAM} loads ${entry} at start: a function it calls is missing from the "
                        "functions of lib/quic/net_libraries.hpp")
  endif()
endforeach()
