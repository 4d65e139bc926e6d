"""A headless Luanti server for the mod's tests and benchmark.

Each run gets a world folder of its own: the singlenode map generator (the
scene builds everything), no players, the server bound to 127.0.0.1 on a free
port and never announced, the mod and the scene mod copied into the world's
mods, and only the mod trusted with the insecure environment. The scene mod
writes what it saw to scene_report.json in the world folder.
"""
import json
import os
import shutil
import socket
import subprocess
from pathlib import Path

SERVER = Path("/usr/lib/minetest/minetestserver")
GAME = "minetest_game"
HERE = Path(__file__).resolve().parent
SCENE_MOD = HERE / "voxelwater_scenes"


class ServerMissing(AssertionError):
    pass


def require_server():
    if not SERVER.is_file():
        raise ServerMissing(f"{SERVER} is missing: run scripts/setup_luanti_tests.sh (Debian's minetest-server and minetest-data)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def setting_lines(settings):
    return "".join(f"{name} = {value}\n" for name, value in settings.items())


class World:
    """A world folder; run() starts the server on it until the scene shuts it down."""

    def __init__(self, folder, with_mod=True, mod_folder=None, library=None):
        require_server()
        self.folder = Path(folder)
        self.with_mod = with_mod
        self.mod_folder = Path(mod_folder or os.environ["VOXELWATER_LUANTI_MOD"])
        self.library = library or os.environ.get("VOXELWATER_WORLD_LIBRARY", "libvoxelwater-world.so.0")
        self.folder.mkdir(parents=True, exist_ok=True)
        mods = self.folder / "worldmods"
        shutil.rmtree(mods, ignore_errors=True)
        mods.mkdir()
        if with_mod:
            shutil.copytree(self.mod_folder, mods / "voxelwater")
        shutil.copytree(SCENE_MOD, mods / "voxelwater_scenes")
        (self.folder / "world.mt").write_text(f"gameid = {GAME}\nbackend = sqlite3\nplayer_backend = sqlite3\n"
                                              "auth_backend = sqlite3\n")

    def run(self, settings, timeout=240):
        """Runs the server until the scene stops it; returns the scene's report and the log."""
        completed, text = self.start(settings, timeout)
        report = self.folder / "scene_report.json"
        if completed.returncode != 0 or not report.exists():
            raise AssertionError(f"the server exited with {completed.returncode} and no scene report; its log ends:\n"
                                 + "\n".join(text.splitlines()[-40:]))
        return json.loads(report.read_text()), text

    def start(self, settings, timeout=240):
        """Runs the server until it stops; returns the finished process and the log."""
        config = {
            "mg_name": "singlenode",
            "bind_address": "127.0.0.1",
            "port": free_port(),
            "server_announce": "false",
            "secure.enable_security": "true",
            "secure.trusted_mods": "voxelwater" if self.with_mod else "",
            "max_forceloaded_blocks": 4096,
            "enable_rollback_recording": "false",
            "voxelwater.library": self.library,
            **settings,
        }
        conf = self.folder / "minetest.conf"
        conf.write_text(setting_lines(config))
        log = self.folder / "debug.txt"
        (self.folder / "scene_report.json").unlink(missing_ok=True)
        completed = subprocess.run(
            [str(SERVER), "--config", str(conf), "--world", str(self.folder), "--gameid", GAME, "--logfile", str(log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)
        text = log.read_text(errors="replace") if log.exists() else completed.stdout
        return completed, text
