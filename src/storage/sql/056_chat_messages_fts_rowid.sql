-- The search index of chat messages, rebuilt so that each index row has the rowid of its
-- message: an edit or a delete then finds its index row by rowid instead of scanning the whole
-- index for the message id (an UNINDEXED column). Name, columns, tokenizer and what a search
-- finds stay as they were. Rowids of chat_messages are stable: rows are never re-inserted under
-- another rowid, and VACUUM keeps them.
DROP TRIGGER IF EXISTS chat_messages_fts_insert;
DROP TRIGGER IF EXISTS chat_messages_fts_update;
DROP TRIGGER IF EXISTS chat_messages_fts_delete;
DROP TABLE IF EXISTS chat_messages_fts;

CREATE VIRTUAL TABLE chat_messages_fts USING fts5(
    message_id UNINDEXED,
    session_id UNINDEXED,
    role UNINDEXED,
    content,
    tokenize = 'unicode61 remove_diacritics 2'
);

INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
SELECT rowid, id, session_id, role, content FROM chat_messages;

CREATE TRIGGER chat_messages_fts_insert
AFTER INSERT ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
    VALUES (NEW.rowid, NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_update
AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
    DELETE FROM chat_messages_fts WHERE rowid = OLD.rowid;
    INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
    VALUES (NEW.rowid, NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_delete
AFTER DELETE ON chat_messages
BEGIN
    DELETE FROM chat_messages_fts WHERE rowid = OLD.rowid;
END;
