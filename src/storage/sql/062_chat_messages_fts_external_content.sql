-- The search index of chat messages reads each message's text from chat_messages instead of
-- keeping a copy of its own: the copy doubled every message on disk, and writing a long reply
-- copied its text twice more while the index took it in. The index reads the messages through a
-- view that gives the columns the names they had in the index, so name, columns, rowids,
-- tokenizer and what a search finds stay as they were. The index holds no text of its own any
-- more: a message's index entry is removed with the text it was indexed with, which the
-- triggers take from the row before its change.
DROP TRIGGER IF EXISTS chat_messages_fts_insert;
DROP TRIGGER IF EXISTS chat_messages_fts_update;
DROP TRIGGER IF EXISTS chat_messages_fts_delete;
DROP TABLE IF EXISTS chat_messages_fts;

CREATE VIEW chat_messages_fts_source AS
SELECT rowid AS message_rowid, id AS message_id, session_id, role, content FROM chat_messages;

CREATE VIRTUAL TABLE chat_messages_fts USING fts5(
    message_id UNINDEXED,
    session_id UNINDEXED,
    role UNINDEXED,
    content,
    content = 'chat_messages_fts_source',
    content_rowid = 'message_rowid',
    tokenize = 'unicode61 remove_diacritics 2'
);

INSERT INTO chat_messages_fts (chat_messages_fts) VALUES ('rebuild');

CREATE TRIGGER chat_messages_fts_insert
AFTER INSERT ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
    VALUES (NEW.rowid, NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_update
AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (chat_messages_fts, rowid, message_id, session_id, role, content)
    VALUES ('delete', OLD.rowid, OLD.id, OLD.session_id, OLD.role, OLD.content);
    INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
    VALUES (NEW.rowid, NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_delete
AFTER DELETE ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (chat_messages_fts, rowid, message_id, session_id, role, content)
    VALUES ('delete', OLD.rowid, OLD.id, OLD.session_id, OLD.role, OLD.content);
END;
