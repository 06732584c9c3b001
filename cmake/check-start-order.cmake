cmake_minimum_required(VERSION 3.25)
# Fails when more than 5% of the names in the start order file (cmake/start-order.txt) match no symbol
# of the linked program: the order then no longer describes the program, and its starts fault in more
# pages. The linker warns about each one; scripts/start-order writes the list again.
execute_process(COMMAND ${NM} --defined-only --format=just-symbols ${PROGRAM}
                COMMAND grep -Fx -f ${ORDER}
                OUTPUT_VARIABLE present RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 AND NOT rc EQUAL 1)  # grep: 1 when nothing matched
  message(FATAL_ERROR "listing the symbols of ${PROGRAM} failed")
endif()
file(STRINGS ${ORDER} names)
string(REPLACE "\n" ";" present "${present}")
list(REMOVE_DUPLICATES present)
list(LENGTH names total)
set(missing ${names})
if(present)
  list(REMOVE_ITEM missing ${present})
endif()
list(LENGTH missing missing_count)
math(EXPR limit "${total} / 20")
if(missing_count GREATER limit)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "${ORDER}: ${missing_count} of its ${total} names are not in ${PROGRAM} (at most "
                      "${limit} may be): run scripts/start-order on a Release build.\n  ${shown}")
endif()
