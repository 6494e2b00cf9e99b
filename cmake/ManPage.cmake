# cmake -DSOURCE=PAGE.1.md -DREADME=README.md -DSECTIONS="Title|Title" -DVERSION=V -DPANDOC=P
#   -DFILTER=sections.lua -DOUTPUT=PAGE.1 -P ManPage.cmake
# Writes PAGE.1.gz from the page's own head (NAME, SYNOPSIS) and the README's sections of those
# titles, one level up, so that the page and the README never tell two stories.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND "${PANDOC}" --from markdown --to markdown --lua-filter "${FILTER}"
                        --metadata "sections=${SECTIONS}" "${README}"
                OUTPUT_VARIABLE picked RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "pandoc could not pick the README's sections for ${SOURCE}")
endif()
file(READ "${SOURCE}" page)
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@SECTIONS@" "${picked}" page "${page}")
file(WRITE "${OUTPUT}.md" "${page}")
execute_process(COMMAND "${PANDOC}" --standalone --from markdown --to man "${OUTPUT}.md"
                        --output "${OUTPUT}"
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "pandoc could not write ${OUTPUT}")
endif()
# Compressed without a name or a time in its header: the same sources give the same bytes.
execute_process(COMMAND gzip -9nf "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip could not compress ${OUTPUT}")
endif()
