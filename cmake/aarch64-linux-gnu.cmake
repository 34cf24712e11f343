# Cross build for the board's processor with Debian's aarch64 toolchain and
# the arm64 -dev packages (multiarch, /usr/lib/aarch64-linux-gnu). Programs
# built here, the unit tests included, run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and package files come from the arm64 multiarch
# directories (CMAKE_LIBRARY_ARCHITECTURE puts them first); the host's amd64
# ones are never searched.
set(CMAKE_SYSTEM_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 loader and libraries are installed multiarch (libc6:arm64 and
# the -dev packages' libraries), where qemu-user finds them by their own paths.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
