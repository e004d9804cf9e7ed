# The product's names, in one place for the executables' version resources
# and the installers (MSI, MSIX, winget), with the project's version.
set(TAVRO_WINDOWS_CMAKE ${CMAKE_CURRENT_LIST_DIR})
set(TAVRO_PRODUCT_NAME "Tavro")
set(TAVRO_PUBLISHER "Morvaquint")
set(TAVRO_COPYRIGHT "Copyright (C) Morvaquint")
# Windows versions have four parts.
set(TAVRO_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(TAVRO_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
