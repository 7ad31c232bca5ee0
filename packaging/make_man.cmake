# Writes the command-line program's manual page from its own --help text, so that the two never
# disagree: cmake -DPROGRAM=... -DTEMPLATE=... -DOUTPUT=... -P make_man.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
                ENCODING UTF-8)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${rc}")
endif()
# The text goes in as it is shown (no filling); troff's own characters are escaped: the
# backslash, and a dot or an apostrophe that starts a line.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(READ ${TEMPLATE} page)
string(REPLACE "@HELP@" "${help}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
