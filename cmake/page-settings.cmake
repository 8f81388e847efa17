# The settings file of the pages and the editor extension (page-settings.json): the build's two
# remote base addresses and the maker's mail domain, each taken exactly as configured. The text
# is written by file(WRITE) and then copied, never configured, since configuring would expand
# ${...} and @...@ inside a value a second time; the program keeps the value as written. The file
# is replaced only when its text changes, so what is made from it is made again exactly then.
#
# CMakeLists.txt includes this file and calls quillmere_write_page_settings. Run alone it writes
# one file, so the tests can check it without a build:
#   cmake -DOUT=<file> -DQUILLMERE_UPDATE_SERVER_URL=... -DQUILLMERE_AI_PLATFORM_URL=...
#         -DQUILLMERE_MAKER_MAIL_DOMAIN=... -P cmake/page-settings.cmake

# A JSON string of a text: backslashes and quotation marks escaped (a line break or other control
# character leaves text the readers refuse, so such a value fails the build there).
function(quillmere_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(quillmere_write_page_settings file update_server_url ai_platform_url maker_mail_domain)
  quillmere_json_string(update "${update_server_url}")
  quillmere_json_string(platform "${ai_platform_url}")
  quillmere_json_string(domain "${maker_mail_domain}")
  file(WRITE "${file}.new" "{\"updateServerUrl\": ${update}, \"aiPlatformUrl\": ${platform}, \"makerMailDomain\": ${domain}}\n")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT OUT)
    message(FATAL_ERROR "usage: cmake -DOUT=<file> -DQUILLMERE_UPDATE_SERVER_URL=... -DQUILLMERE_AI_PLATFORM_URL=... -DQUILLMERE_MAKER_MAIL_DOMAIN=... -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  quillmere_write_page_settings("${OUT}" "${QUILLMERE_UPDATE_SERVER_URL}" "${QUILLMERE_AI_PLATFORM_URL}" "${QUILLMERE_MAKER_MAIL_DOMAIN}")
endif()
