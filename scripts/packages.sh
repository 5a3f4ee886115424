# The Debian packages the project needs, in one place. Sourced by play.sh and test.sh.

# To build and run the program.
KM_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config ccache
    libfmt-dev nlohmann-json3-dev libssl-dev zlib1g-dev libpng-dev libtbb-dev
    libsdl2-dev libimgui-dev fonts-dejavu-core libgtk-3-dev
    libvulkan-dev glslc mesa-vulkan-drivers
    libbenchmark-dev
)

# Further, to build and run the tests.
KM_TEST_PACKAGES=(
    libgtest-dev libgmock-dev
    gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-user
    sox imagemagick xvfb xfonts-base openbox xdotool wmctrl vulkan-validationlayers strace
    libeigen3-dev python3 python3-pil
)

# Installs the packages that are missing; does nothing when all are present.
km_install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
