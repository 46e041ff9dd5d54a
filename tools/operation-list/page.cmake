# cmake -DPROGRAM=<operation_list> -DPAGE=<page> [-DWRITE=ON] -P page.cmake
# Writes PAGE from what PROGRAM prints (WRITE), or fails when PAGE differs from it.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE written RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${status}")
endif()
if(WRITE)
  file(WRITE ${PAGE} "${written}")
  return()
endif()
file(READ ${PAGE} page)
if(NOT page STREQUAL written)
  message(FATAL_ERROR "${PAGE} is out of step with the operation table TOV_CC_OPERATIONS; "
                      "write it again with `cmake --build <build folder> --target operation_list_page`")
endif()
