# Sourced by scripts/demo and scripts/test: the one list of Debian packages the
# project needs, and a function that installs only the missing ones.
CLOTHSIM_PACKAGES="build-essential cmake pkg-config ninja-build libgtest-dev libgmock-dev googletest
libbenchmark-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libx11-dev
libegl-dev libgl-dev libegl1 libegl-mesa0 libgl1-mesa-dri xvfb xauth x11-utils x11-apps xdotool
imagemagick python3 pybind11-dev python3-dev python3-numpy python3-pytest libpng-dev libhdf5-dev hdf5-tools
ffmpeg python3-h5py python3-distributed python3-tqdm clang-format libeigen3-dev"

ensure_packages() {
    local missing=""
    for p in $CLOTHSIM_PACKAGES; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "Installing missing packages:$missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing || return 1
}

# configure_and_build DIR [extra cmake args...]: configure with Ninja (a folder already
# configured keeps its generator but takes the given settings), then build.
configure_and_build() {
    local dir="$1"; shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja "$@" || return 1
    else
        cmake -S "$ROOT" -B "$dir" "$@" >/dev/null || return 1
    fi
    cmake --build "$dir" || return 1
}
