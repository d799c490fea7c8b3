cmake_minimum_required(VERSION 3.25)
# Fails when the program logic (src/dialog, src/job) names a control of the
# main dialog: it reaches the window only through the view (window/main_view.h).
# Run with -DSRC=<src folder>.
file(GLOB_RECURSE files ${SRC}/dialog/*.h ${SRC}/dialog/*.cpp ${SRC}/job/*.h ${SRC}/job/*.cpp)
set(found "")
foreach(f IN LISTS files)
  file(STRINGS ${f} hits REGEX "ControlId::")
  foreach(line IN LISTS hits)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${f}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Control ids outside the view (use MainView in window/main_view.h):${found}")
endif()
