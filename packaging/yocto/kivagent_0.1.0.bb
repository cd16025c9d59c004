SUMMARY = "Cloud agent of an IP camera"
DESCRIPTION = "Registers the camera with a cloud rendezvous server, punches \
UDP holes to remote viewers or falls back to a TCP relay, and serves each \
viewer session in a process of its own."
HOMEPAGE = "https://kiv.example"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# Point SRC_URI at the release (and set its checksum).
SRC_URI = "https://kiv.example/releases/kiv-${PV}.tar.gz"
S = "${WORKDIR}/kiv-${PV}"

DEPENDS = "pugixml"

inherit cmake update-rc.d systemd

# The product only: the lab and the tests need hosts a camera is not.
EXTRA_OECMAKE = "-DKIV_LAB=OFF -DBUILD_TESTING=OFF -DKIV_SYSTEMD_UNIT_DIR=${systemd_system_unitdir}"

# update-rc.d makes the S99 link itself.
INITSCRIPT_NAME = "kivagent"
INITSCRIPT_PARAMS = "defaults 99"
SYSTEMD_SERVICE:${PN} = "kivagent.service"
SYSTEMD_AUTO_ENABLE = "disable"

# cmake --install puts the init script and the defaults among the examples
# with the installed paths filled in; init runs them from /etc.
do_install:append() {
    install -d ${D}${sysconfdir}/default
    install -m 0644 ${D}${docdir}/kiv/examples/kivagent.default ${D}${sysconfdir}/default/kivagent
    if ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}; then
        install -d ${D}${sysconfdir}/init.d
        install -m 0755 ${D}${docdir}/kiv/examples/S99kivagent ${D}${sysconfdir}/init.d/kivagent
    fi
}

CONFFILES:${PN} = "${sysconfdir}/default/kivagent"
FILES:${PN} += "${systemd_system_unitdir}/kivagent.service ${libexecdir}/kiv"
