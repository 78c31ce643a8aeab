# Runs an example (CMD, a ;-list) and checks that it ended with status 0 and printed its peak.
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE errout)
message("${out}${errout}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT out MATCHES "acquire: data ready[^\n]*\nacquire: sequence [0-9]+, overloads 0x[0-9a-f]+\nacquire: peak at line [0-9]+: ")
  message(FATAL_ERROR "no spectrum read")
endif()
