# Runs the lexicon builder on one set of data files and checks its verdict.
#   -DBUILDER=... -DWORDS=... -DCHARS=... -DDESCRIPTIONS=... -DBOPOMOFO=...
#   -DOUTPUT=... -DEXPECT=<regex the builder's messages must match>
#   -DSHOULD_FAIL=ON|OFF   a failing run must exit non-zero and write nothing
#   -DCOMPARE_WITH=<file>  a passing run must write exactly this file
#   -DSAMPLE=<file>        the sample text, if any
file(REMOVE ${OUTPUT})
set(sample)
if(SAMPLE)
  set(sample --sample ${SAMPLE})
endif()
execute_process(
  COMMAND ${BUILDER} --words ${WORDS} --chars ${CHARS} --descriptions ${DESCRIPTIONS}
          --bopomofo ${BOPOMOFO} ${sample} --output ${OUTPUT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(messages "${out}${err}")
if(SHOULD_FAIL)
  if(status EQUAL 0)
    message(FATAL_ERROR "the builder accepted the data:\n${messages}")
  endif()
  if(EXISTS ${OUTPUT})
    message(FATAL_ERROR "the builder failed but wrote ${OUTPUT}")
  endif()
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "the builder failed (${status}):\n${messages}")
endif()
if(NOT messages MATCHES "${EXPECT}")
  message(FATAL_ERROR "expected a message matching \"${EXPECT}\", got:\n${messages}")
endif()
if(COMPARE_WITH)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMPARE_WITH}
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${OUTPUT} differs from ${COMPARE_WITH}: the tables are not reproducible")
  endif()
endif()
file(REMOVE ${OUTPUT})
