# Copies the browser libraries of the web front end from node_modules (installed by scripts/setup
# from package-lock.json) into static/lib/, so that they are embedded with the rest of static/ and
# served from /static/lib/ in development mode too. static/lib/ is never committed; it is rebuilt
# whenever npm changes node_modules.
#
# Layout of static/lib/:
#   alpinejs/alpine.esm.js             pinecone-router/router.esm.js
#   oidc-client-ts/oidc-client-ts.esm.js  jwt-decode/jwt-decode.esm.js (imported by oidc-client-ts)
#   echarts/echarts.esm.js             qr-code-styling/qr-code-styling.js (classic script)
#   bulma/bulma.min.css                fonts/<family>/<weight>.css with the font files they name
#   swagger-ui/swagger-ui-bundle.js, swagger-ui/swagger-ui.css (the page of the API description)

set(ORLANE_NODE_MODULES "${CMAKE_SOURCE_DIR}/node_modules")
set(ORLANE_STATIC_LIB "${CMAKE_SOURCE_DIR}/static/lib")

# Rerun the copy after every npm install (npm rewrites this file each time).
if(EXISTS "${ORLANE_NODE_MODULES}/.package-lock.json")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORLANE_NODE_MODULES}/.package-lock.json")
endif()

set(orlane_web_libraries
  "alpinejs/dist/module.esm.min.js|alpinejs/alpine.esm.js"
  "pinecone-router/dist/router.esm.js|pinecone-router/router.esm.js"
  "oidc-client-ts/dist/esm/oidc-client-ts.js|oidc-client-ts/oidc-client-ts.esm.js"
  "jwt-decode/build/esm/index.js|jwt-decode/jwt-decode.esm.js"
  "echarts/dist/echarts.esm.min.mjs|echarts/echarts.esm.js"
  "qr-code-styling/lib/qr-code-styling.js|qr-code-styling/qr-code-styling.js"
  "bulma/css/bulma.min.css|bulma/bulma.min.css"
  "swagger-ui-dist/swagger-ui-bundle.js|swagger-ui/swagger-ui-bundle.js"
  "swagger-ui-dist/swagger-ui.css|swagger-ui/swagger-ui.css")
set(orlane_web_fonts
  "albert-sans|400,600,700"
  "oxygen-mono|400"
  "urbanist|400,600,700")

set(orlane_copied "")
function(orlane_copy_library source target)
  # configure_file(COPYONLY) leaves the copy (and its time) alone when the source did not change.
  configure_file("${ORLANE_NODE_MODULES}/${source}" "${ORLANE_STATIC_LIB}/${target}" COPYONLY)
  set(orlane_copied ${orlane_copied} "${target}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${ORLANE_NODE_MODULES}/alpinejs/package.json")
  message(WARNING "node_modules lacks the web front end's libraries: run scripts/setup; the web page will not work")
else()
  foreach(entry IN LISTS orlane_web_libraries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 source)
    list(GET parts 1 target)
    orlane_copy_library("${source}" "${target}")
  endforeach()
  foreach(entry IN LISTS orlane_web_fonts)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 family)
    list(GET parts 1 weights)
    string(REPLACE "," ";" weights "${weights}")
    foreach(weight IN LISTS weights)
      set(css "@fontsource/${family}/${weight}.css")
      orlane_copy_library("${css}" "fonts/${family}/${weight}.css")
      file(READ "${ORLANE_NODE_MODULES}/${css}" text)
      string(REGEX MATCHALL "url\\(\\./files/[^)]+\\)" urls "${text}")
      foreach(url IN LISTS urls)
        string(REGEX REPLACE "^url\\(\\./(files/[^)]+)\\)$" "\\1" file "${url}")
        orlane_copy_library("@fontsource/${family}/${file}" "fonts/${family}/${file}")
      endforeach()
    endforeach()
  endforeach()
  # Files of libraries that are no longer listed go.
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${ORLANE_STATIC_LIB}" "${ORLANE_STATIC_LIB}/*")
  foreach(file IN LISTS present)
    if(NOT file IN_LIST orlane_copied)
      file(REMOVE "${ORLANE_STATIC_LIB}/${file}")
    endif()
  endforeach()
endif()
