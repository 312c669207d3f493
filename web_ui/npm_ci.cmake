# Runs `npm ci` in the web interface's folder when node_modules is missing or
# was installed from another package-lock.json. Several build trees share the
# one node_modules, so installs take a lock and the check is by content.
#   cmake -DWEB_UI=<dir> -DNPM=<npm> -DSTAMP=<file> -P npm_ci.cmake
file(LOCK ${WEB_UI}/.npm-ci.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "web_ui: cannot lock ${WEB_UI}/.npm-ci.lock: ${lock_result}")
endif()
file(READ ${WEB_UI}/package-lock.json wanted)
set(installed "")
if(EXISTS ${WEB_UI}/node_modules/.tavrin-installed-lock.json)
  file(READ ${WEB_UI}/node_modules/.tavrin-installed-lock.json installed)
endif()
if(NOT installed STREQUAL wanted)
  message(STATUS "web_ui: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_UI} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web_ui: npm ci failed (${rc})")
  endif()
  file(WRITE ${WEB_UI}/node_modules/.tavrin-installed-lock.json "${wanted}")
endif()
file(TOUCH ${STAMP})
