-- Model and thinking settings of each session.
ALTER TABLE chat_sessions ADD COLUMN llm_model TEXT NOT NULL DEFAULT 'deepseek-v4-flash';
ALTER TABLE chat_sessions ADD COLUMN thinking_type TEXT NOT NULL DEFAULT 'enabled';
ALTER TABLE chat_sessions ADD COLUMN reasoning_effort TEXT;

UPDATE chat_sessions
SET reasoning_effort = 'high'
WHERE thinking_type = 'enabled' AND reasoning_effort IS NULL;
