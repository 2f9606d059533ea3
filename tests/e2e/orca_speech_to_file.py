"""A speech server for Orca that plays nothing: each text Orca speaks is written as one line to the
file named by ZORV_SPEECH_FILE, so a test reads what a screen-reader user would have heard.

Chosen as Orca's speech factory through its user settings (speechServerFactory); speech stays on,
so Orca presents everything it would present to a listening user."""
import os

from orca import speechserver

_servers = []


def _record(kind, text):
    path = os.environ.get("ZORV_SPEECH_FILE")
    if not path or text is None:
        return
    text = str(text).replace("\n", " ")
    with open(path, "a", encoding="utf-8") as f:
        f.write(f"{kind}\t{text}\n")


class SpeechServer(speechserver.SpeechServer):
    @staticmethod
    def getFactoryName():
        return "speech to file"

    @staticmethod
    def getSpeechServers():
        return [SpeechServer.getSpeechServer()]

    @staticmethod
    def getSpeechServer(info=None):
        if not _servers:
            _servers.append(SpeechServer())
        return _servers[0]

    @staticmethod
    def shutdownActiveServers():
        _servers.clear()

    def getInfo(self):
        return [self.getFactoryName(), "file"]

    def getVoiceFamilies(self):
        return []

    def speak(self, text=None, acss=None, interrupt=True):
        if text:
            _record("speak", text)

    def speakCharacter(self, character, acss=None):
        _record("char", character)

    def speakKeyEvent(self, event, acss=None):
        _record("key", getattr(event, "event_string", event))

    def sayAll(self, utteranceIterator, progressCallback):
        for context, _acss in utteranceIterator:
            _record("speak", context.utterance)
