-- Kind and metadata of chat messages.
ALTER TABLE chat_messages ADD COLUMN message_kind TEXT NOT NULL DEFAULT 'normal';
ALTER TABLE chat_messages ADD COLUMN metadata TEXT;
