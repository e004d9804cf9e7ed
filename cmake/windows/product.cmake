# The product's names, in one place for the executables' version resources
# and the installers (MSI, MSIX, winget), with the project's version.
set(TAVRO_WINDOWS_CMAKE ${CMAKE_CURRENT_LIST_DIR})
set(TAVRO_PRODUCT_NAME "Tavro")
set(TAVRO_PUBLISHER "Morvaquint")
set(TAVRO_COPYRIGHT "Copyright (C) Morvaquint")
# Windows versions have four parts.
set(TAVRO_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(TAVRO_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
set(TAVRO_MSI_DESCRIPTION "Send text, links, files and folders to your own devices")
# An MSI's upgrade code and component ids stay the same from version to
# version: they are how a new version finds the old one.
set(TAVRO_MSI_UPGRADE_CODE "dad5ce3f-0d2a-43a7-844d-4a0626e9d106")
set(TAVRO_MSI_PROGRAM_GUID "92fc4fd9-7911-4abb-9aed-ab1b7f3961a4")
set(TAVRO_MSI_CLI_GUID "f787a8d6-3e6f-421a-867b-233f99bfc762")
set(TAVRO_MSI_MENU_GUID "aac98ef9-967b-4c71-959b-5ce4db48b9af")
# The MSIX identity. Its publisher must be the signing certificate's subject:
# a release signed with a real certificate configures the build with that
# subject (-DTAVRO_MSIX_PUBLISHER="CN=..., O=..., C=...").
set(TAVRO_MSIX_NAME "Morvaquint.Tavro")
set(TAVRO_MSIX_PUBLISHER "CN=Morvaquint" CACHE STRING "The MSIX publisher: the signing certificate's subject")
set(TAVRO_WINGET_ID "Morvaquint.Tavro")
